// The casts half of the SQLite metadata store: table cast_event, keyed by origin, channel and
// sequence number, compacted by each channel's policy inside the write that touches it.

#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/StoreError.h"
#include "MorvaneProtocol/CastChannelRegistry.h"

namespace morvane {

namespace {

// The columns a cast is read back from; received_at serves the age limit alone.
struct CastEventRow {
    std::string origin_host_id;
    std::string channel;
    // Signed, because that is the integer SQLite stores, while the wire form is unsigned. Both
    // directions therefore need a range check before converting.
    std::int64_t cast_seq = 0;
    std::string mode;
    // Absent for a cast without a key, which is not the same as an empty key: only an absent one
    // exempts a cast from compaction on a state channel.
    std::optional<std::string> key;
    std::string type_id;
    std::vector<std::uint8_t> payload;
    bool deleted = false;
    Date sent_at;
};
// rowDefect and readRow are given nothing but the type, so this list is what ties fields to
// columns. A field added to the struct has to be added here under its column's name.
BOOST_DESCRIBE_STRUCT(CastEventRow, (),
                      (origin_host_id, channel, cast_seq, mode, key, type_id, payload, deleted, sent_at))

struct CastTipRow {
    std::string origin_host_id;
    std::string channel;
    std::string mode;
    std::int64_t tip = 0;
    // The lowest number still held, which rises as compaction removes older casts; tip is the
    // highest.
    std::int64_t floor = 0;
};
// These names have to match the aliases mode, tip and floor in selectTips.
BOOST_DESCRIBE_STRUCT(CastTipRow, (), (origin_host_id, channel, mode, tip, floor))

const std::string insertTail = "INTO cast_event\n"
                               "  (origin_host_id, channel, cast_seq, mode, key, type_id, payload, deleted,\n"
                               "   sent_at, received_at)\n"
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Used for publishing, where the number has just been chosen and a clash must fail loudly.
// insertTail has to be defined above, since these strings are initialised in order.
const std::string insertCast = "INSERT " + insertTail;
// Used for casts that come from elsewhere: a number already held for the origin and channel is
// passed over, and the stored row stays as it is.
const std::string insertCastUnlessHeld = "INSERT OR IGNORE " + insertTail;

// If a key is held at 3, 7 and 9, the inner query gives 9 and the rows 3 and 7 go. Other keys are
// not touched.
constexpr std::string_view deleteOlderOfKey =
    "DELETE FROM cast_event\n"
    "WHERE origin_host_id = ? AND channel = ? AND key = ?\n"
    "  AND cast_seq < (SELECT MAX(cast_seq) FROM cast_event\n"
    "                  WHERE origin_host_id = ? AND channel = ? AND key = ?)";
// The limit works on numbers, not on rows: with 120 as the highest number and a limit of 100,
// everything up to 20 goes and 21 to 120 stay. Where numbers are missing in that span, fewer than
// 100 rows remain.
constexpr std::string_view deleteBelowCount =
    "DELETE FROM cast_event\n"
    "WHERE origin_host_id = ? AND channel = ?\n"
    "  AND cast_seq <= (SELECT MAX(cast_seq) FROM cast_event\n"
    "                   WHERE origin_host_id = ? AND channel = ?) - ?";
constexpr std::string_view deleteReceivedBefore =
    "DELETE FROM cast_event\nWHERE origin_host_id = ? AND channel = ? AND received_at < ?";
// MAX over no rows still returns one row, holding NULL, so the reader has to test for null and not
// just for a missing row.
constexpr std::string_view selectHighest =
    "SELECT MAX(cast_seq) FROM cast_event WHERE origin_host_id = ? AND channel = ?";
constexpr std::string_view deleteChannel = "DELETE FROM cast_event WHERE origin_host_id = ? AND channel = ?";
constexpr std::string_view deleteOrigin = "DELETE FROM cast_event WHERE origin_host_id = ?";
// The grouping needs a single mode for each channel. MIN picks the first in text order if the rows
// disagree.
constexpr std::string_view selectTips = "SELECT origin_host_id, channel, MIN(mode) AS mode,\n"
                                        "       MAX(cast_seq) AS tip, MIN(cast_seq) AS floor\n"
                                        "FROM cast_event GROUP BY origin_host_id, channel";
constexpr std::string_view selectAfter = "SELECT * FROM cast_event\n"
                                         "WHERE origin_host_id = ? AND channel = ? AND cast_seq > ?\n"
                                         "ORDER BY cast_seq ASC";

// This is 9223372036854775807; a cast with exactly that number is still stored, while the next
// number up is skipped.
constexpr auto largestStoredSeq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string describeCast(std::string_view origin, std::string_view channel) {
    return "origin \"" + std::string(origin) + "\", channel \"" + std::string(channel) + "\"";
}

// SQLite holds signed 64-bit integers: a peer's number above that range has no stored form.
bool storable(const WireCast& cast) {
    if (cast.castSeq <= largestStoredSeq) return true;
    logError(LogCategory::store, "Skipped a cast that cannot be stored (" +
                                     describeCast(cast.originHostID, cast.channel) + "): its number " +
                                     std::to_string(cast.castSeq) + " is above what a stored integer holds");
    return false;
}

// Writes one row; whether it did (an ignored duplicate writes none).
bool insertRow(SQLiteConnection& c, const std::string& sql, const WireCast& cast, Date receivedAt) {
    auto st = c.cachedStatement(sql);
    // The ten values follow the column order in insertTail, so a column added there has to be
    // added here in the same place.
    st.bindAll(cast.originHostID, cast.channel, cast.castSeq, cast.mode.rawValue(), cast.key, cast.typeID,
               cast.payload, cast.deleted, cast.sentAt, receivedAt);
    st.run();
    // Has to be read directly after run(), because the next write on this connection replaces the
    // count.
    return c.changes() > 0;
}

// Compacts one origin's casts on one channel after a write: a state channel keeps the latest
// cast of the key, a stream channel its latest numbers received within the age limit.
void retain(SQLiteConnection& c, const std::string& origin, const std::string& channel, const CastMode& mode,
            const std::optional<std::string>& key, Date now) {
    const CastChannelPolicy policy = CastChannelRegistry::policy(channel);
    // A mode fixed by the channel's policy outranks the one the cast carries; the cast's own mode
    // counts only where the policy names none.
    if (policy.mode.value_or(mode) == CastMode::state()) {
        // Without a key there is nothing the cast could supersede, so keyless casts on a state
        // channel are kept.
        if (!key) return;
        auto st = c.cachedStatement(deleteOlderOfKey);
        // Origin, channel and key are bound twice, once for the delete and once for its inner
        // query.
        st.bindAll(origin, channel, *key, origin, channel, *key);
        st.run();
        return;
    }
    auto byCount = c.cachedStatement(deleteBelowCount);
    byCount.bindAll(origin, channel, origin, channel, policy.maxEvents);
    byCount.run();
    auto byAge = c.cachedStatement(deleteReceivedBefore);
    // Age is measured from received_at, the local time of storing, so the sender's clock has no
    // influence. The rows just written carry this same now, so an age limit of zero or more cannot
    // remove them.
    byAge.bindAll(origin, channel, now.addingSeconds(-policy.maxAge));
    byAge.run();
}

// The highest number held for the origin and channel, 0 for none.
std::uint64_t highestHeld(SQLiteConnection& c, const std::string& origin, const std::string& channel) {
    auto st = c.cachedStatement(selectHighest);
    st.bindAll(origin, channel);
    // NULL means that nothing is held, so numbering starts from 0 and the first published cast
    // gets 1.
    if (!st.step() || st.isNull(0)) return 0;
    // A number changed into text outside the store sorts above every integer; counting on from
    // it would number the new cast at random.
    if (st.columnType(0) != SQLiteColumnType::integer)
        throw StoreError("The casts of " + describeCast(origin, channel) + " hold the number \"" +
                         st.columnText(0) +
                         "\", which is not a whole number, so no new one can be numbered.");
    return st.columnUInt64(0);
}

std::optional<std::string> castRowDefect(SQLiteStatement& st) {
    if (auto defect = rowDefect<CastEventRow>(st)) return defect;
    // SQLite lets a column of an ordinary table hold a value of another type, so the payload's
    // type is checked separately from the checks made for the record.
    if (st.columnType(st.columnIndex("payload")) != SQLiteColumnType::blob)
        return std::string("column payload holds no blob");
    return std::nullopt;
}

std::vector<WireCast> readCasts(SQLiteStatement& st) {
    std::vector<WireCast> out;
    // Expects a statement that is bound but not yet stepped. An unreadable cast is logged and
    // skipped without failing the rest, so the numbers returned can have gaps beyond those
    // compaction leaves.
    while (st.step()) {
        if (auto defect = castRowDefect(st)) {
            logError(LogCategory::store, "Left out a stored cast that cannot be read (" +
                                             describeCast(st.columnText(st.columnIndex("origin_host_id")),
                                                          st.columnText(st.columnIndex("channel"))) +
                                             ", number \"" + st.columnText(st.columnIndex("cast_seq")) +
                                             "\"): " + *defect);
            continue;
        }
        // Read only after the defect check has passed. The number can go to unsigned as it is,
        // because the query asks for numbers above a cursor that is never negative.
        CastEventRow row = readRow<CastEventRow>(st);
        out.push_back(WireCast{.originHostID = std::move(row.origin_host_id),
                               .channel = std::move(row.channel),
                               .castSeq = static_cast<std::uint64_t>(row.cast_seq),
                               .mode = CastMode(std::move(row.mode)),
                               .key = std::move(row.key),
                               .typeID = std::move(row.type_id),
                               .payload = std::move(row.payload),
                               .deleted = row.deleted,
                               .sentAt = row.sent_at});
    }
    return out;
}

// The lowest number is negative whenever any is.
std::optional<std::string> tipRowDefect(const CastTipRow& row) {
    // Testing the floor is enough, since the tip cannot be lower. A floor of -3 would otherwise
    // turn into 18446744073709551613 when castTips converts it to unsigned.
    if (row.floor < 0) return "its lowest number " + std::to_string(row.floor) + " is negative";
    return std::nullopt;
}

} // namespace

WireCast SQLiteMetadataStore::publishCast(const std::string& origin, const std::string& channel,
                                          const CastMode& mode, const std::optional<std::string>& key,
                                          const std::string& typeID, const std::vector<std::uint8_t>& payload,
                                          bool deleted, Date sentAt) {
    // Finding the highest number and inserting the next one happen in the same write, so two
    // publishers on this store cannot get the same number. If 7 is the highest held, the new cast
    // becomes 8 and is returned with that number.
    return writer_->write([&](SQLiteConnection& c) {
        const Date now = Date::now();
        WireCast cast{.originHostID = origin,
                      .channel = channel,
                      .castSeq = highestHeld(c, origin, channel) + 1,
                      .mode = mode,
                      .key = key,
                      .typeID = typeID,
                      .payload = payload,
                      .deleted = deleted,
                      .sentAt = sentAt};
        // The insert has to come before retain, whose queries take the highest stored number as
        // their reference. The result is not looked at, because a plain INSERT that is refused
        // throws instead of writing nothing.
        insertRow(c, insertCast, cast, now);
        retain(c, origin, channel, mode, key, now);
        return cast;
    });
}

std::vector<WireCast> SQLiteMetadataStore::ingestCasts(const std::vector<WireCast>& casts) {
    if (casts.empty()) return {};
    return writer_->write([&](SQLiteConnection& c) {
        // One time for the whole batch, so all its casts age together.
        const Date now = Date::now();
        std::vector<WireCast> fresh;
        // storable() is asked first, so a number out of range never reaches the statement. fresh
        // keeps the order of the input and lists what was new to the store, not what survives: if
        // 4 and 5 arrive for one key of a state channel, both are returned but only 5 stays
        // stored.
        for (const WireCast& cast : casts)
            if (storable(cast) && insertRow(c, insertCastUnlessHeld, cast, now)) fresh.push_back(cast);
        // Once per origin, channel and key, after every insert, so that a batch holding several
        // casts of one key keeps only the latest. An absent key stays apart from an empty one.
        std::set<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> compacted;
        for (const WireCast& cast : fresh) {
            std::optional<std::string_view> key;
            // The set holds views into the strings of fresh, not copies, so fresh must not change
            // while this loop runs.
            if (cast.key) key = *cast.key;
            // emplace reports true only for a combination not seen before, so retain runs once for
            // each, with the mode of its first cast.
            if (compacted.emplace(cast.originHostID, cast.channel, key).second)
                retain(c, cast.originHostID, cast.channel, cast.mode, cast.key, now);
        }
        return fresh;
    });
}

void SQLiteMetadataStore::replaceCasts(const std::string& origin, const std::string& channel,
                                       const std::vector<WireCast>& casts) {
    writer_->write([&](SQLiteConnection& c) {
        const Date now = Date::now();
        // The old casts are deleted and the new ones inserted in one write, so no reader finds the
        // channel half replaced, and a failure brings the old casts back. An empty list simply
        // empties the channel.
        auto st = c.cachedStatement(deleteChannel);
        st.bindAll(origin, channel);
        st.run();
        // Casts of another origin or channel are passed over without a log line. If a number
        // occurs twice in the list, the first one wins. No compaction runs here; the next publish
        // or ingest on the channel does it.
        for (const WireCast& cast : casts)
            if (cast.originHostID == origin && cast.channel == channel && storable(cast))
                insertRow(c, insertCastUnlessHeld, cast, now);
    });
}

std::vector<CastTip> SQLiteMetadataStore::castTips() {
    return writer_->read([&](SQLiteConnection& c) {
        std::vector<CastTip> out;
        auto st = c.cachedStatement(selectTips);
        while (st.step()) {
            // The check has two stages: the columns must be readable before readRow may run, and
            // only then can the value of the floor be judged. Either stage ends in the same log
            // line and leaves out that channel alone.
            std::optional<std::string> defect = rowDefect<CastTipRow>(st);
            CastTipRow row;
            if (!defect) {
                row = readRow<CastTipRow>(st);
                defect = tipRowDefect(row);
            }
            if (defect) {
                // Origin and channel are taken from the statement's first two columns, because row
                // is still empty when the first stage failed.
                logError(LogCategory::store, "Left out the tip of stored casts that cannot be read (" +
                                                 describeCast(st.columnText(0), st.columnText(1)) +
                                                 "): " + *defect);
                continue;
            }
            out.push_back(CastTip{.originHostID = std::move(row.origin_host_id),
                                  .channel = std::move(row.channel),
                                  .mode = CastMode(std::move(row.mode)),
                                  .tipSeq = static_cast<std::uint64_t>(row.tip),
                                  .floorSeq = static_cast<std::uint64_t>(row.floor)});
        }
        return out;
    });
}

std::vector<WireCast> SQLiteMetadataStore::castsAfter(const std::string& origin, const std::string& channel,
                                                      std::uint64_t afterSeq) {
    // No stored number lies above a stored integer's range, so a cursor beyond it has seen all.
    if (afterSeq >= largestStoredSeq) return {};
    return writer_->read([&](SQLiteConnection& c) {
        auto st = c.cachedStatement(selectAfter);
        // The test above guarantees that the cursor fits a signed integer, so it can be bound
        // unchanged. The comparison is strict: a cursor of 5 returns casts from 6 on, in rising
        // order.
        st.bindAll(origin, channel, afterSeq);
        return readCasts(st);
    });
}

std::vector<WireCast> SQLiteMetadataStore::castStateSnapshot(const std::string& origin,
                                                             const std::string& channel) {
    // Published numbers start at 1, so a cursor of 0 asks for everything. On a state channel
    // earlier compaction has left the latest cast of each key, which makes the full list the
    // current state; casts marked as deleted are included.
    return castsAfter(origin, channel, 0);
}

void SQLiteMetadataStore::removeCasts(const std::string& origin) {
    writer_->write([&](SQLiteConnection& c) {
        // Removes the origin's casts on every channel. Numbering depends on what is held, so a
        // later publish for this origin starts again at 1.
        auto st = c.cachedStatement(deleteOrigin);
        st.bind(1, origin);
        st.run();
    });
}

} // namespace morvane
