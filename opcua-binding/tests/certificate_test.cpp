/*
 * Checks how the subject, the alternative names and the self-signed certificate of a request come
 * out, and what is logged or reported on the way. A request goes through the subject or
 * alternative-name builder alone, or through the whole creation, with a fake host that stands for
 * the machine's interfaces and names and records the questions. The created DER bytes are read
 * back with OpenSSL directly, so the checks do not lean on the code under test. The last test asks
 * the real system, and needs a loopback interface and a resolver that names 127.0.0.1.
 */
#include "opcua_binding/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"

namespace opcua_binding {
namespace {

using asio::ip::make_address;

// Interfaces, names and answers that a test chooses; remembers what it was asked.
class FakeHost final : public HostLookup {
  public:
    dvk_common::Result<std::vector<InterfaceAddress>, IoError> listed;
    // The same answer goes to whatever address is asked, so the name alone does not tell which
    // address was tried; `lookups` does.
    dvk_common::Result<std::string, LookupError> answer = std::string("unused.example");
    std::optional<std::string> name = "box";

    // Mutable because the look-up methods of the interface are const and the fake keeps its record
    // inside them.
    mutable std::vector<std::pair<asio::ip::address, std::uint16_t>> lookups;
    mutable int interface_calls = 0;
    // The thread of the latest interfaces() call. It is written without a lock, so a test reads it
    // after the work that calls interfaces() has ended.
    mutable std::thread::id thread;

    [[nodiscard]] dvk_common::Result<std::vector<InterfaceAddress>, IoError> interfaces()
        const override {
        ++interface_calls;
        thread = std::this_thread::get_id();
        return listed;
    }
    [[nodiscard]] dvk_common::Result<std::string, LookupError> reverse_lookup(
        const asio::ip::address& address, std::uint16_t port) const override {
        lookups.emplace_back(address, port);
        return answer;
    }
    [[nodiscard]] std::optional<std::string> host_name() const override { return name; }
};

// Gives each address the same interface name, so that a choice among them can rest on the address
// alone. make_address throws on a text that is no address, so a mistyped row fails instead of
// being skipped.
std::vector<InterfaceAddress> addresses(std::initializer_list<const char*> texts) {
    std::vector<InterfaceAddress> out;
    for (const char* text : texts) {
        out.push_back({"eth", make_address(text)});
    }
    return out;
}

// Filled by position, so the order must follow the struct's fields. The unit, the DNS name and the
// port start empty, and a test sets just those it is about.
CertificateRequest request() {
    return CertificateRequest{
        "DE",         "Mevra",      "mevra-opcua-server", "urn:mevra:opcua-server",
        std::nullopt, std::nullopt, std::nullopt};
}

// Copies the entries into plain strings, which gtest can compare with a literal list and print
// when they differ.
std::vector<std::string> texts(const std::vector<UaString>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const UaString& entry : entries) {
        out.emplace_back(ua_string_as_str(entry));
    }
    return out;
}

// The order of the entries counts, not just their presence: the unit comes last, after the common
// name. Without a unit there is no OU entry at all, rather than an empty one.
TEST(CertificateTest, SubjectHasCountryOrganizationCommonNameAndOptionalUnit) {
    CertificateRequest with_unit = request();
    with_unit.organizational_unit = "Gateway";
    EXPECT_EQ(texts(create_certificate_subject(request()).value()),
              (std::vector<std::string>{"C=DE", "O=Mevra", "CN=mevra-opcua-server"}));
    EXPECT_EQ(texts(create_certificate_subject(with_unit).value()),
              (std::vector<std::string>{"C=DE", "O=Mevra", "CN=mevra-opcua-server", "OU=Gateway"}));
}

// The name is sought in steps, and the rows stop at different ones: the given name, the reverse
// look-up of a usable interface address, the host's name, and at last "localhost". The port of the
// request serves the look-up and does not appear in the entries.
TEST(CertificateTest, AltNamesTakeTheGivenDnsNameOrFindOne) {
    using dvk_tracing::Level;
    struct Row {
        std::string name;
        std::optional<std::string> dns_name;
        // Empty stands for 4840 in the look-up, as the rows without a port expect.
        std::optional<std::uint16_t> port;
        dvk_common::Result<std::vector<InterfaceAddress>, IoError> listed;
        dvk_common::Result<std::string, LookupError> answer;
        std::optional<std::string> host_name;
        // The expected questions in order; an empty list means that no reverse look-up may happen.
        std::vector<std::pair<asio::ip::address, std::uint16_t>> lookups;
        std::string dns;
        std::optional<std::string> warning;  // the `error` of "Could not find DNS name"
    };
    const LookupError no_name{LookupError::Kind::NoName, -2, "Name or service not known"};
    const Row rows[] = {
        {"given name",
         "plant.example",
         std::nullopt,
         addresses({"10.1.2.3"}),
         std::string("x"),
         "box",
         {},
         "plant.example",
         std::nullopt},
        {"loopback and link-local only",
         std::nullopt,
         std::nullopt,
         addresses({"127.0.0.1", "169.254.3.4", "::1", "fe80::1"}),
         std::string("x"),
         "box",
         {},
         "box",
         "Found no default DNS name for the certificate"},
        {"first usable address",
         std::nullopt,
         std::nullopt,
         addresses({"169.254.1.1", "10.1.2.3", "192.168.0.5"}),
         std::string("gw.example"),
         "box",
         {{make_address("10.1.2.3"), 4840}},
         "gw.example",
         std::nullopt},
        {"IPv6 with the requested port",
         std::nullopt,
         4841,
         addresses({"fe80::2", "2001:db8::1"}),
         std::string("gw6.example"),
         "box",
         {{make_address("2001:db8::1"), 4841}},
         "gw6.example",
         std::nullopt},
        {"failed look-up",
         std::nullopt,
         std::nullopt,
         addresses({"10.1.2.3"}),
         dvk_common::unexpected(no_name),
         "box",
         {{make_address("10.1.2.3"), 4840}},
         "box",
         "Could not resolve interface IP to DNS name: LookupError { kind: NoName, err_num: -2, "
         "inner: \"Name or "
         "service not known\" }"},
        {"no interface list and no host name",
         std::nullopt,
         std::nullopt,
         dvk_common::unexpected(IoError{std::make_error_code(std::errc::permission_denied)}),
         std::string("x"),
         std::nullopt,
         {},
         "localhost",
         "Could not access host interfaces"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        [&] {  // a failed assertion ends this row only
            // A new capture for each row, so that the events counted below are this row's own.
            const dvk_tracing::ScopedCapture capture;
            FakeHost host;
            host.listed = row.listed;
            host.answer = row.answer;
            host.name = row.host_name;
            CertificateRequest req = request();
            req.dns_name = row.dns_name;
            req.port = row.port;

            const auto entries = create_certificate_subject_alt_names(req, host);
            ASSERT_TRUE(entries);
            EXPECT_EQ(texts(*entries),
                      (std::vector<std::string>{"DNS:" + row.dns, "URI:urn:mevra:opcua-server"}));
            // Compares address and port together, so a right name found through a wrong question
            // still fails.
            EXPECT_EQ(host.lookups, row.lookups);

            // An object of its own and not const, because the erase and the operator[] on the
            // fields below may change it. A missing field reads as an empty text and fails the
            // comparison.
            auto events = capture->events();
            // With a given name the host must be left alone and nothing logged; the return leaves
            // the lambda, as the checks below are for a name that was sought.
            if (row.dns_name) {
                EXPECT_TRUE(events.empty());
                EXPECT_EQ(host.interface_calls, 0);
                return;
            }
            // The warning comes before the line that tells the name in use. It is checked and
            // removed here, so that the same checks below fit both kinds of row: "failed look-up"
            // starts with two events, "first usable address" with one.
            if (row.warning) {
                ASSERT_EQ(events.size(), 2U);
                EXPECT_EQ(events[0].level, Level::Warn);
                EXPECT_EQ(events[0].message, "Could not find DNS name");
                EXPECT_EQ(events[0].fields["error"], *row.warning);
                events.erase(events.begin());
            }
            ASSERT_EQ(events.size(), 1U);
            EXPECT_EQ(events[0].level, Level::Info);
            EXPECT_EQ(events[0].target, "opcua_binding::security::cert");
            EXPECT_EQ(events[0].message, "No custom DNS name supplied");
            EXPECT_EQ(events[0].fields["using_dns"], row.dns);
        }();
    }
}

TEST(CertificateTest, TextsWithNulAreRefusedBeforeAnythingIsLookedUp) {
    FakeHost host;
    host.listed = addresses({"10.1.2.3"});
    CertificateRequest bad_name = request();
    // The length is given because the constructor from a bare literal would stop at the NUL and
    // yield a valid "app".
    bad_name.common_name = std::string("app\0x", 5);
    const auto created = create_self_signed_certificate(bad_name, host);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), CertificateCreationError::Kind::InvalidSubjectContent);
    // The request has no DNS name, so a creation that got as far as the alternative names would
    // have asked for the interfaces. Zero calls show that the subject is checked first.
    EXPECT_EQ(host.interface_calls, 0);

    CertificateRequest bad_uri = request();
    // With the name given, the URI is the one thing left that can fail.
    bad_uri.dns_name = "gw.example";
    bad_uri.application_uri = std::string("urn:\0", 5);
    const auto alt_names = create_certificate_subject_alt_names(bad_uri, host);
    ASSERT_FALSE(alt_names);
    EXPECT_EQ(alt_names.error().kind(), CertificateCreationError::Kind::InvalidSubjectContent);
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(alt_names.error().cause().as<StringError>(), nullptr);
    EXPECT_EQ(alt_names.error().cause().as<StringError>()->kind(), StringError::Kind::NullInString);
}

// OpenSSL objects of the test, freed by their owners.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the list together with the names in it, so texts must be copied out before the owner goes.
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// Reads the entries in the order of the certificate and writes them like the request's own texts,
// for instance "CN=mevra-opcua-server". The name keeps ownership of entry and value; the text is
// copied by its length, not up to a NUL.
std::vector<std::string> subject_entries(const X509_NAME* name) {
    std::vector<std::string> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) +
                      "=" +
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                  static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    return out;
}

// X509_get_ext_d2i returns a newly decoded list that the caller owns, or null when the extension
// is missing. The loop's condition turns null into an empty result, which then fails the
// comparison.
std::vector<std::string> alt_names(const X509* certificate) {
    const std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    std::vector<std::string> out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        int type = 0;
        // The real type of the value depends on `type`; for DNS names and URIs it is an ASN.1
        // string, which the cast relies on. The list still owns it.
        const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<std::size_t>(ASN1_STRING_length(value)));
        out.push_back((type == GEN_DNS ? "DNS:" : type == GEN_URI ? "URI:" : "?:") + text);
    }
    return out;
}

TEST(CertificateTest, CreatesTheRequestedCertificateAndKeyOffTheRuntimesWorkers) {
    auto host = std::make_shared<FakeHost>();
    host->listed = addresses({"127.0.0.1", "10.0.0.7"});
    host->answer = std::string("gw.example");
    CertificateRequest req = request();
    req.organizational_unit = "Gateway";

    dvk_runtime::Runtime runtime(1);
    std::thread::id worker;
    // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives to the end
    // of this full expression, thus until block_on has returned; a task kept for later would refer
    // to a lambda that is gone.
    auto created = runtime.block_on(
        [&]() -> dvk_runtime::Task<
                  dvk_common::Result<SelfSignedCertificate, CertificateCreationError>> {
            worker = std::this_thread::get_id();
            co_return co_await create_self_signed_certificate_async(req, host);
        }());
    ASSERT_TRUE(created) << dvk_common::error_chain_text(created.error());
    // The fake noted its thread when the interfaces were listed. That the listing took place at
    // all is shown by "DNS:gw.example" below, a name that comes from the look-up alone.
    EXPECT_NE(host->thread, worker);

    const auto& cert_bytes = created->certificate;
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a cursor of its
    // own.
    const unsigned char* cert_cursor = cert_bytes.data();
    const std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &cert_cursor, static_cast<long>(cert_bytes.size())));
    ASSERT_TRUE(certificate);
    const auto& key_bytes = created->private_key;
    const unsigned char* key_cursor = key_bytes.data();
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_AutoPrivateKey(nullptr, &key_cursor, static_cast<long>(key_bytes.size())));
    ASSERT_TRUE(key);

    const std::vector<std::string> subject = {"C=DE", "O=Mevra", "CN=mevra-opcua-server",
                                              "OU=Gateway"};
    EXPECT_EQ(subject_entries(X509_get_subject_name(certificate.get())), subject);
    // Issuer and subject are equal in a self-signed certificate.
    EXPECT_EQ(subject_entries(X509_get_issuer_name(certificate.get())), subject);
    EXPECT_EQ(alt_names(certificate.get()),
              (std::vector<std::string>{"DNS:gw.example", "URI:urn:mevra:opcua-server"}));
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
    // Returns 1 when the certificate's public key belongs to this private key, which ties the two
    // separately decoded results together.
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    // ASN1_TIME_diff splits the span: 365 days and one second give 365 and 1.
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())),
              1);
    EXPECT_EQ(days, 365);
    // The library reads the clock once for each end: on a busy machine a
    // second may turn between the two.
    EXPECT_LE(seconds, 1);
}

TEST(CertificateTest, LibraryFailuresCarryTheStatusAndTheLibrarysLogLine) {
    FakeHost host;
    CertificateRequest req = request();
    req.dns_name = "gw.example";
    // The subject then holds "C=", which has nothing after the '='. Unlike a NUL, this passes the
    // building of the texts and is refused by the library itself.
    req.country.clear();  // an entry without a value

    const dvk_tracing::ScopedCapture capture;
    const auto created = create_self_signed_certificate(req, host);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), CertificateCreationError::Kind::InternalError);
    EXPECT_EQ(created.error().status(), StatusCode::Badinternalerror);

    // Waits for the line, so the test does not depend on its being captured by the time the call
    // returns. The target is compared first, since at() throws for an event without a "msg" field.
    const auto line = capture->wait_for([](const dvk_tracing::CapturedEvent& event) {
        return event.target == "opcua_binding::logger" &&
               event.fields.at("msg") ==
                   "Create Certificate: Subject must contain one '=' with content before and "
                   "after.";
    });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, dvk_tracing::Level::Error);
    EXPECT_EQ(line->fields.at("source"), "create_certificate");
    EXPECT_EQ(line->fields.at("category"), "UA_LOGCATEGORY_SECURECHANNEL");
}

// Names and addresses differ between machines, so beyond the loopback interface the checks ask
// just for answers that are not empty.
TEST(CertificateTest, TheSystemListsItsInterfacesAndNames) {
    const SystemHostLookup system;
    const auto listed = system.interfaces();
    ASSERT_TRUE(listed) << to_string(listed.error());
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const InterfaceAddress& entry) {
        return entry.address.is_loopback();
    }));
    const auto name = system.reverse_lookup(make_address("127.0.0.1"), 4840);
    ASSERT_TRUE(name) << to_debug_string(name.error());
    EXPECT_FALSE(name->empty());
    const auto host_name = system.host_name();
    ASSERT_TRUE(host_name);
    EXPECT_FALSE(host_name->empty());
}

}  // namespace
}  // namespace opcua_binding
