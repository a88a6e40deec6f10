/*
 * Copies the binding's limits into the library's server configuration, field by field, before the
 * server starts. Most values go over unchanged, and one limit may serve several kinds of request;
 * only the largest lifetime count is calculated. The configuration must already hold its basic
 * values, because that calculation reads the shortest publishing interval from it and some ranges
 * have only one end replaced here.
 */
#include "server_limits.hpp"

#include <cmath>

namespace opcua_binding::detail {

void apply_server_limits(UA_ServerConfig& config, const ServerLimits& limits) noexcept {
    config.maxSessions = limits.sessions;
    config.maxSessionsPerAddress = limits.sessions_per_address;
    config.maxSecureChannels = limits.secure_channels;
    config.maxSecureChannelsPerAddress = limits.secure_channels_per_address;
    config.exemptSessions = limits.own_client_sessions;
    config.exemptSecureChannels = limits.own_client_secure_channels;
    config.sessionActivationTimeout = limits.session_activation_timeout_ms;
    config.sessionReclaimIdle = limits.session_reclaim_idle_ms;
    config.maxSubscriptionsPerSession = limits.subscriptions_per_session;
    config.maxSubscriptions = limits.subscriptions;
    config.maxSessionTimeout = limits.longest_session_timeout_ms;
    config.publishingIntervalLimits.max = limits.slowest_publishing_ms;
    // The count is bounded by the time alone: as many of the fastest
    // intervals as fit into it.
    config.maxSubscriptionLifetime = limits.longest_lifetime_ms;
    // With a shortest interval of 300 ms and a longest lifetime of 1000 ms, 3.33 is rounded up to
    // 4 intervals, so the fastest subscription can still reach the full time. At an interval of
    // 1000 ms the same count would allow 4000 ms, which is why the time limit is set as well. The
    // shortest interval must be above zero.
    config.lifeTimeCountLimits.max = static_cast<std::uint32_t>(
        std::ceil(limits.longest_lifetime_ms / config.publishingIntervalLimits.min));
    config.maxMonitoredItemsPerSubscription = limits.monitored_items_per_subscription;
    config.maxMonitoredItemsPerSession = limits.monitored_items_per_session;
    config.maxEventMonitoredItemsPerSession = limits.event_items_per_session;
    config.maxMonitoredItems = limits.monitored_items;
    config.maxQueuedNotificationsPerSession = limits.queued_notifications_per_session;
    config.maxQueuedNotificationBytesPerSession = limits.queued_notification_bytes_per_session;
    config.maxQueuedNotificationBytes = limits.queued_notification_bytes;
    config.queueSizeLimits.max = limits.queue_size;
    // Sets both ends of the range, unlike the line above, which keeps the configured minimum.
    config.eventQueueSizeLimits = {1, limits.event_queue_size};
    config.samplingIntervalLimits.min = limits.fastest_sampling_ms;
    config.maxRetransmissionQueueSize = limits.retransmission_queue;
    config.tcpMaxMsgSize = limits.message_size;
    config.tcpMaxChunks = limits.message_chunks;
    config.maxNodesPerRead = limits.values_per_request;
    config.maxNodesPerWrite = limits.operations_per_request;
    config.maxReferencesPerNode = limits.references_per_node;
    config.maxNodesPerBrowse = limits.nodes_per_browse;
    config.maxBrowseTargetsPerRequest = limits.browse_targets_per_request;
    config.maxNodesPerTranslateBrowsePathsToNodeIds = limits.operations_per_request;
    config.maxNodesPerRegisterNodes = limits.operations_per_request;
    config.maxNodesPerMethodCall = limits.methods_per_call;
    config.maxNodesPerNodeManagement = limits.operations_per_request;
    config.maxMonitoredItemsPerCall = limits.monitored_items_per_request;
    config.maxTriggeringLinksPerMonitoredItem = limits.triggering_links_per_item;
}

}  // namespace opcua_binding::detail
