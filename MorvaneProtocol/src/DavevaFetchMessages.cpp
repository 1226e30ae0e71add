/*
 * Brings the project UUID of decoded fetch messages to one canonical text and checks the shape of
 * blob identifiers.
 */
#include "MorvaneProtocol/DavevaFetchMessages.h"

#include <algorithm>

namespace morvane {

void DavevaHeadsFetch::didDecode() {
    // An absent project stays absent; only one that is present can fail the decode.
    if (projectUUID) projectUUID = decodedUUIDText(*projectUUID, "projectUUID");
}

bool DavevaBlobsFetch::isWellFormedID(std::string_view id) {
    // Uppercase hex digits are refused, so a given value has one accepted spelling.
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void DavevaBlobsFetch::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

void DavevaBlobData::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

} // namespace morvane
