#include <gtest/gtest.h>

#include <string>

#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

MDMConfiguration mdmConfigurationSample() {
    return MDMConfiguration::generate("mdm.morvane.internal", 8443, "Morvane", "Morvane macOS Guest",
                                      "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
}

TEST(MDMConfiguration, GenerateLowersTheTopicUUIDButKeepsThePrefix) {
    const MDMConfiguration configuration = mdmConfigurationSample();
    EXPECT_EQ(configuration.topic, "com.apple.mgmt.External.0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    EXPECT_EQ(configuration.topic.size(), 60u);
    EXPECT_EQ(configuration.serverDNSName, "mdm.morvane.internal");
    EXPECT_EQ(configuration.port, 8443);
    EXPECT_EQ(configuration.organization, "Morvane");
    EXPECT_EQ(configuration.deviceName, "Morvane macOS Guest");
}

TEST(MDMConfiguration, URLsJoinNameAndPortWithNothingBetween) {
    const MDMConfiguration configuration = mdmConfigurationSample();
    EXPECT_EQ(configuration.baseURL(), "https://mdm.morvane.internal:8443");
    EXPECT_EQ(configuration.serverURL(), "https://mdm.morvane.internal:8443/server");
    EXPECT_EQ(configuration.checkInURL(), "https://mdm.morvane.internal:8443/checkin");
    MDMConfiguration big = configuration;
    big.port = 1234567;
    EXPECT_EQ(big.serverURL(), "https://mdm.morvane.internal:1234567/server") << "no grouping";
}

TEST(MDMConfiguration, StoredFormHasExactlyTheFiveKeysAndRequiresEach) {
    const MDMConfiguration configuration = mdmConfigurationSample();
    const std::string text = toJSONText(configuration);
    EXPECT_EQ(text, "{\"deviceName\":\"Morvane macOS Guest\",\"organization\":\"Morvane\",\"port\":8443,"
                    "\"serverDNSName\":\"mdm.morvane.internal\",\"topic\":"
                    "\"com.apple.mgmt.External.0a1b2c3d-4e5f-6789-abcd-ef0123456789\"}");
    EXPECT_EQ(fromJSONText<MDMConfiguration>(text), configuration);
    for (const char* key : {"deviceName", "organization", "port", "serverDNSName", "topic"}) {
        JSONValue json = toJSON(configuration);
        json.mutableObject()->erase(key);
        EXPECT_THROW(fromJSON<MDMConfiguration>(json), CodingError) << key;
    }
    JSONValue wrongType = toJSON(configuration);
    wrongType.mutableObject()->set("port", JSONValue(std::string("8443")));
    EXPECT_THROW(fromJSON<MDMConfiguration>(wrongType), CodingError);
}

TEST(MDMConfiguration, EqualityComparesEveryField) {
    const MDMConfiguration a = mdmConfigurationSample();
    MDMConfiguration b = a;
    EXPECT_EQ(a, b);
    b.topic = MDMConfiguration::generate(a.serverDNSName, a.port, a.organization, a.deviceName,
                                         "11111111-2222-3333-4444-555555555555")
                  .topic;
    EXPECT_NE(a, b);
}

} // namespace
} // namespace morvane
