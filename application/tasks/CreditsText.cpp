// The credits text handed to the launcher core.
#include "application/tasks/Credits.h"

std::string getSerializedCredits() {
    // Nothing can have changed the credits before they are first built: the text written at
    // build time is theirs, and a start neither parses the documents nor writes them again.
    if (!creditsBuilt()) return SERIALIZED_CREDITS;
    return serializeCredits(getCredits());
}
