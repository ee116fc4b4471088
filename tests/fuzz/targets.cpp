/*
 * Keeps a fixed table pairing each fuzz target's name with its entry function; both lookups below
 * read that one table.
 */
#include "fuzz/targets.h"

namespace fuzz {

namespace {
constexpr Target kTargets[] = {
    {"collector", CollectorCommand},
    {"convert", LooseConversion},
    {"rows_json", RowsToJson},
    {"bridge", BridgeMessage},
};
}  // namespace

std::span<const Target> Targets() {
    return kTargets;
}

// Exact, case-sensitive match; an unknown name gives nullptr, which main answers with the usage
// text.
const Target* FindTarget(std::string_view name) {
    for (const Target& t : kTargets)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace fuzz
