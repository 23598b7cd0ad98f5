// Makes the scripted bootstrap of the sandbox test find that it must update itself, so
// that it hands over to the updater of its bundle and relaunches on success.
#include "scripted_stages.h"

namespace {
[[maybe_unused]] const bool bootstrapOutdated = (script().updateBootstrap = true);
}
