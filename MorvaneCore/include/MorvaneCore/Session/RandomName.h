#pragma once

// The placeholder title a new chat carries until it gets a real one ("keen-maple-otter-Q7xb"),
// and the test of whether a title still has that shape, so that only such chats are named
// automatically.

#include <array>
#include <string>
#include <string_view>

namespace morvane::RandomName {

inline constexpr std::array<std::string_view, 30> adjectives = {
    "amber",  "brisk", "calm",   "dapper", "eager", "fuzzy",  "gentle", "hazy",   "ivory",  "jolly",
    "keen",   "lucid", "mellow", "nimble", "olive", "plucky", "quiet",  "rustic", "sleek",  "tidy",
    "upbeat", "vivid", "warm",   "zesty",  "bold",  "clever", "dusky",  "frosty", "golden", "humble"};
inline constexpr std::array<std::string_view, 30> textures = {
    "ancient", "breezy", "coral",  "dewy",  "ember", "feather", "glass",  "harbor", "iris",   "jade",
    "kelp",    "lunar",  "maple",  "north", "opal",  "pebble",  "quartz", "river",  "spruce", "thistle",
    "umber",   "velvet", "willow", "yarn",  "cedar", "drift",   "fern",   "grove",  "meadow", "slate"};
inline constexpr std::array<std::string_view, 30> animals = {
    "otter", "falcon", "lynx",   "heron", "bison", "marten", "raven",  "shrew",  "tapir", "vole",
    "wren",  "yak",    "badger", "civet", "dingo", "egret",  "ferret", "gecko",  "ibis",  "koala",
    "lemur", "newt",   "panda",  "quail", "robin", "seal",   "toad",   "urchin", "viper", "weasel"};
inline constexpr std::string_view suffixCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Three table words and four suffix characters, each drawn uniformly from the system's random
// source. Safe from any thread.
std::string generate();

// Three non-empty lower-case a–z words joined by "-", optionally followed by "-" and four suffix
// characters; the words need not come from the tables.
bool isGenerated(std::string_view title);

} // namespace morvane::RandomName
