// bench.h: the benchmark families, registered by main in the order they
// run: single operations, the jobs, sync counts, peak memory, netmail.
#pragma once

namespace bench {

void register_ops();
void register_jobs();
void register_syncs();
void register_peak();
void register_netmail();

}  // namespace bench
