#include "vantic_source_opcua/client_pool.hpp"

#include <utility>

#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace vantic_source_opcua {
namespace {
constexpr std::string_view client_pool_target = ClientPool::module_path;
}  // namespace

dvk_runtime::Task<ConnectClientReply> connect_client(const dvk_actors::Handle<ClientPool>& pool,
                                                     ClientConfig config) {
    auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<ConnectClientReply>();
    const auto sent =
        co_await pool.send(ConnectClientMsg{{}, std::move(config), std::move(reply_tx)});
    if (!sent) {
        co_return dvk_common::unexpected(OpcUaAlarmSourceError(sent.error()));
    }
    auto reply = co_await reply_rx.async_receive();
    if (!reply) {
        co_return dvk_common::unexpected(
            OpcUaAlarmSourceError(dvk_actors::ActorError::failed_message_handling()));
    }
    co_return std::move(*reply);
}

ClientPool::ClientPool(
    std::unique_ptr<ClientLifecycleHooks> exchange,
    std::vector<dvk_certificate_manager::Certificate> trusted_server_certificates,
    std::optional<opcua_binding::UserToken> user_token)
    : exchange_(std::move(exchange)),
      trusted_server_certificates_(std::move(trusted_server_certificates)),
      user_token_(std::move(user_token)) {}

dvk_runtime::Task<ConnectClientReply> ClientPool::connect(const ClientConfig& config,
                                                          Context& ctx) {
    if (auto found = clients_.find(config); found != clients_.end()) {
        ++found->second.use_count;
        co_return found->second.client;
    }
    std::optional<dvk_actors::WeakHandle<ClientPool>> self;
    if (ctx.handle.upgrade()) {
        self = ctx.handle;
    }
    // Key generation and the host look-up block.
    auto created = co_await dvk_runtime::spawn_blocking(
        [config, certificates = trusted_server_certificates_, self = std::move(self),
         token = user_token_] { return create_client_config(config, certificates, self, token); });
    if (!created) {
        co_return dvk_common::unexpected(
            OpcUaAlarmSourceError::invalid_config(std::move(created).error()));
    }
    auto client = dvk_actors::ActorBuilder<SafeClient>(
                      std::move(*created), dvk_actors::ActorOptions<SafeClient>::defaults())
                      .spawn(ctx.handle.executor());
    if (auto added = co_await exchange_->add_client_certificate(client); !added) {
        // The safe client's last handle goes with this frame: it ends by itself.
        co_return dvk_common::unexpected(std::move(added).error());
    }
    clients_.emplace(config, ClientEntry{client, 1});
    co_return client;
}

dvk_runtime::Task<ConnectClientMsg::Result> ClientPool::handle(ConnectClientMsg msg, Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, client_pool_target,
                                      "handle_connect_client_msg");
    auto reply = co_await connect(msg.config, ctx);
    const bool handed_out = reply.has_value();
    if (!std::move(msg.reply).send(std::move(reply)) && handed_out) {
        // The asker has gone: nobody holds the use this reply counted.
        co_await release_use(msg.config);
    }
    co_return ConnectClientMsg::Result();
}

dvk_runtime::Task<SourceQuitMsg::Result> ClientPool::handle(SourceQuitMsg msg, Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, client_pool_target,
                                      "handle_source_quit_msg");
    const auto found = clients_.find(msg.config);
    // A notice about another safe client than the entry's (one the pool has
    // stopped already) must not count against the entry.
    if (found != clients_.end() && msg.client == found->second.client.id()) {
        co_await release_use(msg.config);
    }
    co_return SourceQuitMsg::Result();
}

dvk_runtime::Task<void> ClientPool::release_use(const ClientConfig& config) {
    auto found = clients_.find(config);
    if (found == clients_.end() || --found->second.use_count != 0) {
        co_return;
    }
    // No other handler runs meanwhile, so the entry stays valid across the waits.
    co_await stop_client(found->second.client);
    clients_.erase(config);
}

dvk_runtime::Task<void> ClientPool::stop_client(dvk_actors::Handle<SafeClient> client) {
    if (auto removed = co_await exchange_->remove_client_certificate(client); !removed) {
        DVK_ERROR(client_pool_target, "before deletion lifecycle hook failed",
                  {"error", to_string(removed.error())});
    }
    co_await dvk_actors::wait_until_stopped(co_await client.shutdown());
}

dvk_runtime::Task<void> ClientPool::on_stop(Context& /*ctx*/) {
    // The users still counted are stopping as well, and their notices can no
    // longer reach this pool: whoever stops the pool waits until every
    // client's session has ended, before the server it talks to goes.
    auto clients = std::exchange(clients_, {});
    for (auto& [config, entry] : clients) {
        co_await stop_client(std::move(entry.client));
    }
}

dvk_actors::Handle<ClientPool> spawn_client_pool(
    const dvk_runtime::Executor& executor, std::unique_ptr<ClientLifecycleHooks> exchange,
    std::vector<dvk_certificate_manager::Certificate> trusted_server_certificates,
    std::optional<opcua_binding::UserToken> user_token) {
    return dvk_actors::ActorBuilder<ClientPool>(
               ClientPool(std::move(exchange), std::move(trusted_server_certificates),
                          std::move(user_token)),
               dvk_actors::ActorOptions<ClientPool>::defaults())
        .spawn(executor);
}

}  // namespace vantic_source_opcua
