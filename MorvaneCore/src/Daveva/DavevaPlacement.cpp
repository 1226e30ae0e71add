/*
 * Chooses the hosts that hold a project's replicas by rendezvous hashing: a host's score is the
 * SHA-256 of the project's 16 UUID bytes followed by its host id, and the highest scores win.
 * Eligible always-on hosts are taken on top of the requested count. A score depends only on
 * project and host, so equal inputs give the same set on every computer, and a host joining or
 * leaving does not reorder the others.
 */
#include "MorvaneCore/Daveva/DavevaPlacement.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "MorvaneProtocol/Identifier.h"

namespace morvane {
namespace {

int davevaPlacementHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return c - 'A' + 10; // parseUUIDString answers upper case only
}

// The 16 bytes of a UUID in the order its text is written.
std::array<std::uint8_t, 16> davevaPlacementUUIDBytes(std::string_view text) {
    // Parsing first makes upper and lower case spellings of a project give the same bytes, and so
    // the same scores.
    const std::optional<std::string> uuid = parseUUIDString(text);
    if (!uuid) throw std::invalid_argument("not a UUID: " + std::string(text));
    std::array<std::uint8_t, 16> bytes{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < uuid->size(); ++i) {
        if ((*uuid)[i] == '-') continue;
        const int high = davevaPlacementHexDigit((*uuid)[i]);
        // The increment consumes the second digit of the pair; the groups of a UUID have even
        // lengths, so no dash splits a pair. "3F" becomes 3 << 4 | 15 = 63.
        const int low = davevaPlacementHexDigit((*uuid)[++i]);
        bytes[at++] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::array<std::uint8_t, 32> davevaPlacementScore(const std::array<std::uint8_t, 16>& uuid,
                                                  std::string_view hostID) {
    std::array<std::uint8_t, 32> digest{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned length = 0;
    // The UUID part is always 16 bytes long, so the host id needs no separator before it.
    if (!context || EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), uuid.data(), uuid.size()) != 1 ||
        (!hostID.empty() && EVP_DigestUpdate(context.get(), hostID.data(), hostID.size()) != 1) ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

} // namespace

std::vector<DavevaPlacement::Member> DavevaPlacement::eligible(const std::vector<Member>& members,
                                                               std::string_view ownerHostID) {
    std::vector<Member> kept;
    std::copy_if(members.begin(), members.end(), std::back_inserter(kept), [&](const Member& member) {
        return member.canMirrorDaveva && member.holdsProjectKey && member.hostID != ownerHostID;
    });
    return kept;
}

std::array<std::uint8_t, 32> DavevaPlacement::score(std::string_view projectUUID, std::string_view hostID) {
    return davevaPlacementScore(davevaPlacementUUIDBytes(projectUUID), hostID);
}

std::set<std::string> DavevaPlacement::replicaSet(std::string_view projectUUID,
                                                  const std::vector<Member>& members,
                                                  std::string_view ownerHostID, int replicaCount) {
    const std::array<std::uint8_t, 16> uuid = davevaPlacementUUIDBytes(projectUUID);
    const std::vector<Member> candidates = eligible(members, ownerHostID);
    std::set<std::string> chosen;
    std::vector<std::pair<std::array<std::uint8_t, 32>, const Member*>> others;
    // `others` points into `candidates`, which must therefore stay unchanged until the last loop
    // is done.
    for (const Member& member : candidates) {
        if (member.alwaysOn)
            chosen.insert(member.hostID);
        else
            others.emplace_back(davevaPlacementScore(uuid, member.hostID), &member);
    }
    // Arrays compare byte by byte from the first, so `>` is the descending score order.
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a huge
    // number and take every host. With two always-on hosts, three others and a replicaCount of 2,
    // the result has four hosts.
    const std::size_t taken = std::min(others.size(), static_cast<std::size_t>(std::max(replicaCount, 0)));
    for (std::size_t i = 0; i < taken; ++i)
        chosen.insert(others[i].second->hostID);
    return chosen;
}

} // namespace morvane
