#pragma once
// The fuzz targets: parsers that take outside input, each behind one entry function that takes a whole
// input and gives back the first broken rule it saw (a crash or a sanitizer report ends the process
// instead). The same entry functions serve the coverage-guided engine (quill_fuzz) and the replay of
// the stored inputs in the ordinary test suite.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// A rule the code under test broke for one input; empty when all held.
using Problem = std::optional<std::string>;

struct Target {
    std::string_view name;  // also the folder of its inputs under tests/fuzz/corpus/
    Problem (*run)(std::string_view input);
};

// A collector message as the read loop hands it on: command prefixes and JSON payloads, run against a
// temporary database with a signed-in user and a task of every kind.
Problem CollectorCommand(std::string_view input);
// The loose conversions, on the input as a text and, where it is JSON, as that value.
Problem LooseConversion(std::string_view input);
// Rows to JSON over a table whose declared column types and cell values the input chooses.
Problem RowsToJson(std::string_view input);
// A page message of the bridge, decoded and, for a call, run against bound methods of every argument type.
Problem BridgeMessage(std::string_view input);

std::span<const Target> Targets();
const Target* FindTarget(std::string_view name);

}  // namespace fuzz
