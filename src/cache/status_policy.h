// What the cache's paths ask of the status policy, which decides whether the cache may run.
#pragma once

// Recomputes whether the cache is enabled, and why not. Inside or outside the section.
void update_cache_status();
// Whether caching is allowed whatever the backup power says.
bool allow_caching_despite_fbwc_state();
