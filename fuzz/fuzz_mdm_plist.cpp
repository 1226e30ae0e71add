// The MDM property-list reader and writer: any bytes are read or refused with the reader's own
// errors, and whatever was read is written back as XML that reads again, or refused by the
// writer with its own error.

#include "FuzzSupport.h"
#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDM/MDMPlist.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    MDMPlistDictionary dictionary;
    try {
        dictionary = MDMPlist::parse(bytes);
    } catch (const MDMPlistReadError&) {
        return 0;
    } catch (const MDMPlistError& error) {
        FUZZ_CHECK(error.kind() == MDMPlistError::Kind::notADictionary, "the reader raised a writer error");
        return 0;
    }
    std::vector<std::uint8_t> xml;
    try {
        xml = MDMPlist::serialize(dictionary);
    } catch (const MDMPlistError& error) {
        FUZZ_CHECK(error.kind() == MDMPlistError::Kind::serialization, "the writer raised a reader error");
        return 0;
    }
    try {
        (void)MDMPlist::parse(xml);
    } catch (const std::exception&) {
        FUZZ_CHECK(false, "the XML written does not read again");
    }
    try {
        (void)MDMCommandStatusReport::parse(bytes);
    } catch (const MDMProtocolError&) {
    }
    return 0;
}
