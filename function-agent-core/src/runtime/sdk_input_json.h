// The text next_input hands the runner: one compact object per SdkInput,
// keys in a fixed order, absent members left out rather than null.
#pragma once

#include <string>

#include "runtime/platform_input.h"

namespace cloud::agent {

std::string sdk_input_json(const SdkInput& input);

}  // namespace cloud::agent
