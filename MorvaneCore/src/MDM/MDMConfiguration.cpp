#include "MorvaneCore/MDM/MDMConfiguration.h"

#include <cctype>

namespace morvane {

MDMConfiguration MDMConfiguration::generate(std::string serverDNSName, std::int64_t port,
                                            std::string organization, std::string deviceName,
                                            std::string_view topicUUID) {
    std::string topic(topicPrefix);
    for (char c : topicUUID)
        topic.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return MDMConfiguration{std::move(serverDNSName), port, std::move(topic), std::move(organization),
                            std::move(deviceName)};
}

std::string MDMConfiguration::baseURL() const {
    return "https://" + serverDNSName + ":" + std::to_string(port);
}

std::string MDMConfiguration::serverURL() const {
    return baseURL() + "/server";
}

std::string MDMConfiguration::checkInURL() const {
    return baseURL() + "/checkin";
}

} // namespace morvane
