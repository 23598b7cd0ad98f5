// The message catalogue: every text the bootstrap shows the user in a message box. The keys
// are the English texts themselves; "<game>" in them stands for the product name. One locale
// file per locale ("<locale>.json") is embedded in the executable (ResourceStore.h).
//
// Ownership: a Localization holds its own copy of the translations of one locale; it is
// built once (by the settings) and not changed afterwards.
// Threads: build and use one Localization on one thread; different objects are independent.
#pragma once

#include <map>
#include <string>

#include "application/localization/ResourceStore.h"

class Localization {
public:
    // Loads the catalogue of `locale` from the embedded locale files. The locale text is used
    // as it is (case-sensitive; "en_US" is not "en-US"). A missing or unreadable file is
    // logged and leaves the catalogue empty; this never throws.
    explicit Localization(const std::string& locale);
    // The same, reading "<locale>.json" from another resource set.
    Localization(const std::string& locale, const cmrc::embedded_filesystem& store);

    // The text to show for `key`: its translation, or the key itself (logged) when the
    // catalogue has none; every "<game>" replaced by the product name. Line feeds in the key
    // are looked up as blanks.
    std::string localize(const std::string& key) const;

    // Key -> translation; only keys with a non-empty translation are present.
    const std::map<std::string, std::string>& translations() const { return translations_; }

private:
    std::map<std::string, std::string> translations_;
};
