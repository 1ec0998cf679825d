// The sync benchmark's results: one table per data set for people, and the
// same as JSON with the machine it ran on.
#pragma once

#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_run.h"

namespace kstvsync::testing {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// Per phase: our row first, then the others; wall time as the median of the
// repeats, files/s over the files each tool had to look at, MB/s over the
// bytes it had to move, the highest peak memory, and our time divided by
// each other tool's.
void print_table(std::ostream& out, const SetResult& result);

// Date, processor, cores, memory, kernel, load and the peers' versions.
nlohmann::json machine_info();

// Everything measured, with `machine`.
nlohmann::json results_json(const std::vector<SetResult>& results, const nlohmann::json& machine);

}  // namespace kstvsync::testing
