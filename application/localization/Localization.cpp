// Loading a locale file of the message catalogue and translating with it.
#include "application/localization/Localization.h"

#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "reflection/Json.h"
#include "reflection/Reflection.h"

namespace {

// "locale_data" of a locale file: catalogue key -> translations (the first one is used).
struct LocaleData {
    std::map<std::string, std::vector<std::string>> messages;

    REFLECTED_FIELDS(messages)
};

struct LocalizationFile {
    std::string domain;  // "messages" in every file; not used
    LocaleData locale_data;

    REFLECTED_FIELDS(domain, locale_data)
};

constexpr std::string_view kProductName = "Tesselon";
constexpr std::string_view kPlaceholder = "<game>";

// Reads "<locale>.json" of `store` into `file`; false (logged) when it is missing or has any
// reading error, in which case nothing of it may be used.
bool loadLocale(const std::string& locale, const cmrc::embedded_filesystem& store, LocalizationFile& file) {
    const std::string name = locale + ".json";
    // A name ending in ".json" never normalises to the root directory, so an entry found here
    // is a file and open cannot throw.
    if (!store.is_file(name)) {
        LOG(Error) << "No locale matching [" << name << "] found.";
        return false;
    }
    const cmrc::file bytes = store.open(name);
    reflection::json::ParseRootContext context([] { return std::string("test"); });
    Json::Value value = reflection::json::valueFromString(std::string_view(bytes.begin(), bytes.size()), context);
    reflection::json::deserialize(file, value, context);
    if (context.hasErrors()) {
        for (const auto& [location, message] : context.getErrors()) {
            LOG(Debug) << location << ": " << message;
        }
        return false;
    }
    return true;
}

}  // namespace

Localization::Localization(const std::string& locale) : Localization(locale, cmrc::locale::get_filesystem()) {}

Localization::Localization(const std::string& locale, const cmrc::embedded_filesystem& store) {
    reflection::registerType<LocalizationFile>();
    LocalizationFile file;
    if (!loadLocale(locale, store, file)) return;
    for (const auto& [key, texts] : file.locale_data.messages) {
        if (!texts.empty() && !texts.front().empty()) translations_[key] = texts.front();
    }
}

std::string Localization::localize(const std::string& key) const {
    std::string lookup = key;
    for (char& c : lookup) {
        if (c == '\n') c = ' ';
    }
    std::string text;
    if (const auto found = translations_.find(lookup); found != translations_.end()) {
        text = found->second;
    } else {
        LOG(Error) << "No translation found for \"" << lookup << "\"";
        text = key;
    }
    // The search goes on after each inserted name, so the name itself is never searched.
    for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
         at = text.find(kPlaceholder, at + kProductName.size())) {
        text.replace(at, kPlaceholder.size(), kProductName);
    }
    return text;
}
