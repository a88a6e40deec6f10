// Every reply shape of the Mevra API decoded from the same body: a decoder
// either gives its record or a message, and never crashes, whatever the body.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mevra_api/decode.hpp"
#include "mevra_api/records.hpp"

namespace {

template <class T>
void decode_one(std::string_view body) {
    const auto decoded = mevra_api::decode<T>(body);
    if (!decoded) {
        fuzz::check(!decoded.error().message.empty(), "a refused body has a message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mevra_api;
    const std::string_view body = fuzz::as_text(data, size);
    decode_one<std::vector<ObjectOverview>>(body);
    decode_one<std::vector<NewSensorOverview>>(body);
    decode_one<NewSensorOverview>(body);
    decode_one<NewDeviceOverview>(body);
    decode_one<NewGroupOverview>(body);
    decode_one<std::vector<NewChannelInfo>>(body);
    decode_one<Version>(body);
    return 0;
}
