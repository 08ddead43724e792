// The text next_input hands the runner: one compact object per SdkInput,
// keys in a fixed order, absent members left out rather than null.
#pragma once

#include "foundation/text/secret_text.h"
#include "runtime/platform_input.h"

namespace cloud::agent {

// An assignment's text carries its resolved secret values: the text is
// secret, and writing it leaves no unwiped copy of one behind.
text::SecretText sdk_input_json(SdkInput input);

}  // namespace cloud::agent
