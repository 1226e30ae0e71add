#pragma once

// How the credential services read and replace the small secret files they share with sandboxes
// and the agent tools. A sandbox can change the folders these files sit in, so a read never
// blocks on a FIFO or swallows an endless file, and a replacement never writes through a link
// and is never readable by others, not even for a moment.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::private_file {

// The file `name` reached from `at` (an open folder, or AT_FDCWD), with `flags` added to the
// open (O_NOFOLLOW to refuse a link of that name), as UTF-8 text: only a regular file of at most
// `maxBytes`. Nothing otherwise, with errno saying why (EFBIG when it is too large).
std::optional<std::string> readText(int at, const char* name, int flags, std::size_t maxBytes);

// Replaces `name` in the open `folder` with `text`: a fresh file with `mode` from its creation
// (set again in case the umask narrowed it), synced, renamed over the old name (which replaces a
// link of that name), the folder synced. False when any step failed, errno kept from that step;
// nothing is left behind then.
bool replace(int folder, std::string_view name, std::string_view text, mode_t mode = 0600);

} // namespace morvane::private_file
