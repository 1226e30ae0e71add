#include "MorvaneCore/MDM/MDMAdminTrustSettings.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace morvane {

namespace {

struct TrustSettingsPlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using TrustSettingsPlist = std::unique_ptr<void, TrustSettingsPlistFree>;

plist_t trustSettingsData(const std::vector<std::uint8_t>& bytes) {
    return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string trustSettingsFingerprint(const std::vector<std::uint8_t>& der) {
    unsigned char digest[20];
    if (EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 of the certificate failed");
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char octet : digest) {
        text.push_back(digits[octet >> 4]);
        text.push_back(digits[octet & 0x0F]);
    }
    return text;
}

} // namespace

std::vector<std::uint8_t> MDMAdminTrustSettings::plist(const MDMCertificate& certificate, Date now) {
    const std::vector<std::uint8_t> der = certificate.der();

    plist_t result = plist_new_dict();
    plist_dict_set_item(result, "kSecTrustSettingsResult", plist_new_uint(1));
    plist_t settings = plist_new_array();
    plist_array_append_item(settings, result);

    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "issuerName", trustSettingsData(certificate.issuerNameDER()));
    // The format keeps dates to the whole second.
    const double seconds = std::floor(now.secondsSinceReferenceDate());
    plist_dict_set_item(entry, "modDate", plist_new_date(static_cast<std::int32_t>(seconds), 0));
    plist_dict_set_item(entry, "serialNumber", trustSettingsData(certificate.serialNumberBytes()));
    plist_dict_set_item(entry, "trustSettings", settings);

    plist_t trustList = plist_new_dict();
    plist_dict_set_item(trustList, trustSettingsFingerprint(der).c_str(), entry);

    TrustSettingsPlist top(plist_new_dict());
    plist_dict_set_item(top.get(), "trustList", trustList);
    plist_dict_set_item(top.get(), "trustVersion", plist_new_uint(1));

    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(top.get(), &xml, &length);
    if (xml == nullptr) throw std::runtime_error("plist serialization failed");
    std::vector<std::uint8_t> bytes(xml, xml + length);
    plist_to_xml_free(xml);
    return bytes;
}

} // namespace morvane
