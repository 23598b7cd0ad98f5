// Localization: choosing and reading a locale file, and turning a catalogue key into the
// text a message box shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/localization/Localization.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"

namespace cmrc::locale_test {
// Accessor of a second embedded set that holds the test's own files, such as the one for the
// locale "partial". Tests pass its result as the second argument of Localization to read from that
// set instead of the shipped one. It is only declared here, so its definition must be linked in.
embedded_filesystem get_filesystem();
}

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The catalogue, in the order of the locale files.
const std::vector<std::string> kCatalogue = {
    "Unable to download <game>. Please try again later.",
    "Unable to download the <game> Native Launcher.",
    "Unable to update the <game> Game Launcher.",
    "Unable to download the <game> Runtime Environment.",
    "Unable to update the <game> Runtime Environment.",
    "Unable to update the <game> Native Launcher.",
    "Unable to relaunch the Tesselon bootstrap.",
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
    "reinstall <game>.",
    "Unable to start <game>, if you are running from a dmg, please drag to Applications and try again.",
    "Unable to initialize the network library.",
    "You are about to uninstall the Tesselon Dravosk Launcher. Would you like to uninstall the game too? Your saved "
    "game data will not be removed.",
    "<game> Launcher Uninstaller",
    "<game> Launcher",
};

// The texts that tell the player what happened and what to do, after the catalogue above in
// every file; English only so far.
const std::vector<std::string> kTellingKeys = {
    "<game> could not be installed because the update server could not be reached. Connect to the internet and "
    "start <game> again.",
    "<game> could not be updated because the update server could not be reached. Connect to the internet and start "
    "<game> again to update it.",
    "<game> could not be installed because the update server keeps sending damaged files. Please try again later.",
    "<game> could not be updated because the update server keeps sending damaged files. Please try again later.",
    "There is not enough free disk space for <game>: <space>. Free some space and start <game> again.",
    "The installed version of <game> is started now.",
    "<game> cannot keep its files in the folder \"<folder>\": <reason>. Make sure that this folder belongs to you "
    "and that you can write to it, or start <game> with --workDir=FOLDER to use another folder.",
};

// Every key of a shipped file, in file order.
std::vector<std::string> wholeCatalogue() {
  // Works on a copy and appends the seven later texts to the thirteen older ones, which gives
  // twenty keys. The order matters, because the test over the shipped files compares it with the
  // position of the keys in each file.
  std::vector<std::string> keys = kCatalogue;
  keys.insert(keys.end(), kTellingKeys.begin(), kTellingKeys.end());
  return keys;
}

std::string withProduct(std::string text) {
  // The step of 8 is the length of "Tesselon", so the search resumes right after the inserted
  // name. In "<game> and <game>" the first hit is at 0, the search goes on from 8, and the second
  // hit is at 13.
  for (std::size_t at = text.find("<game>"); at != std::string::npos; at = text.find("<game>", at + 8)) {
    text.replace(at, 6, "Tesselon");
  }
  return text;
}

// Collects what the log system reports while a test runs, so that tests can check both the text
// returned by localize() and whether a miss was logged.
class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::testhooks::restart();
    // The handler keeps a pointer to the fixture, so it may be called only while the fixture
    // lives. The line arrives as a view, and emplace_back makes a string of its own from it.
    logging::setLogHandler([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { logging::testhooks::restart(); }

  // Log lines since the start of the test or the last clear(). Tests that count lines clear it
  // first, so that lines from constructing a Localization are not mixed with those from lookups.
  std::vector<std::string> lines;
};

TEST_F(LocalizationTest, EnUsTranslatesEveryKeyToItselfWithTheProductName) {
  const Localization l10n("en-US");
  EXPECT_EQ(l10n.localize("<game> Launcher"), "Tesselon Launcher");
  for (const std::string& key : wholeCatalogue()) {
    std::string expected = withProduct(key);
    // The one key whose English text differs from the key itself: the blank after "too?" becomes a
    // line feed, so that the question stands on its own line.
    if (key.starts_with("You are about to uninstall")) {
      expected = "You are about to uninstall the Tesselon Dravosk Launcher. Would you like to uninstall the game too?\n"
                 "Your saved game data will not be removed.";
    }
    EXPECT_EQ(l10n.localize(key), expected);
  }
  // Holds for the constructor and the whole loop, so no key was answered by the fallback. A
  // fallback would return much the same English text and could be told apart only by its log line.
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LocalizationTest, GermanTextsComeFromTheGermanFile) {
  const Localization l10n("de-DE");
  EXPECT_EQ(l10n.localize("Unable to initialize the network library."),
            "Die Netzwerkbibliothek konnte nicht initialisiert werden.");
  // The key is looked up with its placeholder still in it, and the name is put into the
  // translation afterwards. That lets a language move the product name to another place in the
  // sentence.
  EXPECT_EQ(l10n.localize("Unable to update the <game> Native Launcher."),
            "Der native Launcher von Tesselon konnte nicht aktualisiert werden.");
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LocalizationTest, UnknownOrMisspelledLocaleLogsOnceAndFallsBackToEnglish) {
  // The loop variable is a string rather than a pointer so that it can be joined with "+" in the
  // expected log line. The last two names show that neither the separator nor the case is
  // adjusted.
  for (const std::string locale : {"xx-YY", "en_US", "en-us"}) {
    lines.clear();
    const Localization l10n(locale);
    ASSERT_THAT(lines, SizeIs(1)) << locale;
    EXPECT_THAT(lines[0], StartsWith("[Error: "));
    EXPECT_THAT(lines[0], EndsWith("] No locale matching [" + locale + ".json] found."));
    EXPECT_THAT(l10n.translations(), IsEmpty()) << locale;

    EXPECT_EQ(l10n.localize("Unable to update the <game> Game Launcher."),
              "Unable to update the Tesselon Game Launcher.");
    // The count includes the constructor's line, so this lookup added exactly one.
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[1], EndsWith("] No translation found for \"Unable to update the <game> Game Launcher.\""));
  }
}

// A shipped file may hold an empty text for a key, which counts as untranslated. This locale has
// only such texts, so it loads without complaint and then misses at each lookup.
TEST_F(LocalizationTest, ShippedFileWithoutTranslationsLogsEveryKeyAndShowsTheEnglishText) {
  const Localization l10n("af-ZA");
  EXPECT_THAT(lines, IsEmpty()) << "the file exists, so no \"No locale matching\" line";
  for (const std::string& key : wholeCatalogue()) {
    lines.clear();
    // The fallback works on the key, so the uninstall question comes back without the line feed
    // that the en-US translation has.
    EXPECT_EQ(l10n.localize(key), withProduct(key));
    ASSERT_THAT(lines, SizeIs(1)) << key;
    EXPECT_THAT(lines[0], EndsWith("] No translation found for \"" + key + "\""));
  }
}

TEST_F(LocalizationTest, LeadingSlashOfTheLocaleIsDroppedByTheStore) {
  const Localization l10n("/en-US");
  EXPECT_EQ(l10n.localize("<game> Launcher"), "Tesselon Launcher");
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LocalizationTest, LineFeedsInAKeyAreLookedUpAsBlanks) {
  const Localization english("en-US");
  EXPECT_EQ(english.localize("Unable to download <game>.\nPlease try again later."),
            "Unable to download Tesselon. Please try again later.");
  EXPECT_THAT(lines, IsEmpty());

  const Localization none("xx-YY");
  // Drops the "No locale matching" line of the constructor, so that the count below covers the
  // lookup alone.
  lines.clear();
  EXPECT_EQ(none.localize("A\nB <game>"), "A\nB Tesselon") << "the fallback keeps the line feed";
  ASSERT_THAT(lines, SizeIs(1));
  // The log shows the key as it was looked up, with a blank for the line feed and the placeholder
  // not yet replaced, while the returned text keeps the line feed.
  EXPECT_THAT(lines[0], EndsWith("No translation found for \"A B <game>\""));
}

TEST_F(LocalizationTest, ReplacesEveryPlaceholderOnceAndNothingElse) {
  // With no translations loaded, each key falls through to the replacement step, so the table
  // tests that step alone.
  const Localization none("xx-YY");
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"<game><game>", "TesselonTesselon"},
      {"<game> and <game>", "Tesselon and Tesselon"},
      {"<GAME> <Game>", "<GAME> <Game>"},
      {"<game", "<game"},
      {"game>", "game>"},
      // The search goes on after the inserted name: "<" + name + "game>" is left alone.
      {"<<game>game>", "<Tesselongame>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(none.localize(c.key), c.expected) << "key \"" << c.key << "\"";
  }
}

TEST_F(LocalizationTest, EmptyTranslationsAndEmptyArraysCountAsMissing) {
  // This file loads without an error, so its good entries are kept beside the unusable ones.
  // ElementsAre below also fixes the order, in which "<" comes before "U".
  const Localization l10n("partial", cmrc::locale_test::get_filesystem());
  EXPECT_THAT(lines, IsEmpty());
  // Only the first text of a key is used.
  EXPECT_THAT(l10n.translations(),
              ElementsAre(std::pair<const std::string, std::string>("<game> Launcher", "<game> Starter"),
                          std::pair<const std::string, std::string>("Unable to update the <game> Native Launcher.",
                                                                    "Native <game> update failed.")));
  // The placeholder is replaced in the translated text too: "<game> Launcher" is looked up as
  // "<game> Starter", which then becomes "Tesselon Starter".
  EXPECT_EQ(l10n.localize("<game> Launcher"), "Tesselon Starter");
  // This key and the next are absent from translations() above, so both are shown in English.
  EXPECT_EQ(l10n.localize("Unable to download <game>. Please try again later."),
            "Unable to download Tesselon. Please try again later.");
  EXPECT_EQ(l10n.localize("Unable to update the <game> Game Launcher."), "Unable to update the Tesselon Game Launcher.");
}

TEST_F(LocalizationTest, AFileWithAnyReadingErrorContributesNothing) {
  // Each of these files also holds a usable translation of "<game> Launcher" where its
  // format allows one; none of it may be used.
  for (const char* locale :
       {"messages-as-string", "translation-as-string", "unknown-member", "repeated-key", "wrong-type", "truncated",
        "empty"}) {
    lines.clear();
    const Localization l10n(locale, cmrc::locale_test::get_filesystem());
    EXPECT_THAT(l10n.translations(), IsEmpty()) << locale;
    // Must come before the call to localize(), which logs a line of its own for the missing
    // translation.
    EXPECT_THAT(lines, IsEmpty()) << locale << ": reading errors are logged at debug level only";
    // The English fallback is the proof here: a translation taken from the part of the file before
    // the error would show up as another text.
    EXPECT_EQ(l10n.localize("<game> Launcher"), "Tesselon Launcher") << locale;
  }
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Stepping on by one also counts overlapping hits: "aa" is found twice in "aaa". The
  // placeholders and product names counted here cannot overlap themselves.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every shipped file: readable, the whole catalogue in catalogue order, one text per key,
// each translation keeping its placeholders and product names, and the uninstall question
// ending its line.
TEST_F(LocalizationTest, EveryShippedLocaleFileHoldsTheCatalogue) {
  const cmrc::embedded_filesystem fs = cmrc::locale::get_filesystem();
  const auto& files = fs._get("")->as_directory().children();
  // The same number is checked in the store test, so adding or removing a locale file means
  // changing both.
  ASSERT_THAT(files, SizeIs(126));
  for (const auto& [name, entry] : files) {
    const cmrc::file bytes = entry->as_file();
    const std::string text(bytes.begin(), bytes.end());
    Json::CharReaderBuilder builder;
    // By default the parser lets a later duplicate replace the earlier one without an error. With
    // this setting a repeated key fails the parse.
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << name << ": " << errors;
    EXPECT_EQ(root["domain"].asString(), "messages") << name;
    const Json::Value& messages = root["locale_data"]["messages"];
    ASSERT_TRUE(messages.isObject()) << name;
    const std::vector<std::string> keys = wholeCatalogue();
    // Together with the loop below, which requires each key to be present, an equal count means
    // that the file has no additional keys.
    EXPECT_EQ(messages.size(), keys.size()) << name;
    std::size_t previous = 0;
    for (const std::string& key : keys) {
      // On a const value the lookup gives null for an absent key and adds nothing, so a missing
      // key fails the next assertion.
      const Json::Value& texts = messages[key];
      ASSERT_TRUE(texts.isArray() && texts.size() == 1 && texts[0].isString()) << name << ": " << key;
      const std::string translation = texts[0].asString();
      // An empty text marks a key as untranslated and is allowed, so only real translations are
      // checked for their form.
      if (!translation.empty()) {
        // Equal counts catch a lost placeholder as well as an invented one. The disk space key,
        // for example, needs "<game>" twice, "<space>" once and the other two not at all.
        for (const char* placeholder : {"<game>", "<space>", "<folder>", "<reason>"}) {
          EXPECT_EQ(count(translation, placeholder), count(key, placeholder)) << name << ": " << translation;
        }
        // Product names stand as they are in every language.
        EXPECT_EQ(count(translation, "Tesselon"), count(key, "Tesselon")) << name << ": " << translation;
        // "<game> Launcher" is also part of "<game> Launcher Uninstaller", so that translation
        // must keep it as well. "<game> Native Launcher" does not contain it, which leaves
        // translators free to reorder those words.
        for (const char* product : {"Tesselon Dravosk Launcher", "<game> Launcher"}) {
          if (count(key, product) != 0) {
            EXPECT_THAT(translation, HasSubstr(product)) << name;
          }
        }
        // The uninstall question ends its line; the rest is one line.
        const std::size_t lineFeed = translation.find('\n');
        if (key.starts_with("You are about to uninstall")) {
          // Without a line feed this takes the whole text, and the check below then fails on the
          // missing line feed.
          const std::string question = translation.substr(0, lineFeed);
          EXPECT_TRUE(lineFeed != std::string::npos && translation.find('\n', lineFeed + 1) == std::string::npos &&
                      (question.ends_with("?") || question.ends_with("\uFF1F")))
              << name << ": needs one line break, right after the question: " << translation;
        } else {
          EXPECT_EQ(lineFeed, std::string::npos) << name << ": " << translation;
        }
      }
      // The key as the file writes it: a quote in it is escaped.
      std::string written;
      for (const char c : key) written += c == '"' ? std::string("\\\"") : std::string(1, c);
      // The parsed object does not keep the order of the file, so the order is read from the raw
      // text. The closing quote and colon keep "<game> Launcher" from matching inside "<game>
      // Launcher Uninstaller", and they require the files to have no blank before the colon.
      const std::size_t at = text.find("\"" + written + "\":");
      ASSERT_NE(at, std::string::npos) << name << ": " << key;
      EXPECT_GT(at, previous) << name << ": \"" << key << "\" out of catalogue order";
      previous = at;
    }
    // What the locale file holds is what Localization reads from it.
    lines.clear();
    // Cuts off the five characters of ".json", so "de-DE.json" gives the locale "de-DE".
    const Localization l10n(name.substr(0, name.size() - 5));
    EXPECT_THAT(lines, IsEmpty()) << name;
  }
}

TEST_F(LocalizationTest, TheMainLanguagesTranslateTheWholeCatalogue) {
  for (const char* locale : {"cs-CZ", "da-DK", "de-DE", "en-US", "es-ES", "es-MX", "fi-FI", "fr-CA", "fr-FR",
                             "hu-HU", "it-IT", "ja-JP", "ko-KR", "nl-NL", "nn-NO", "no-NO", "pl-PL", "pt-BR",
                             "pt-PT", "ru-RU", "sv-SE", "tr-TR", "uk-UA", "zh-CN", "zh-TW"}) {
    const Localization l10n(locale);
    for (const std::string& key : kCatalogue) {
      // translations() leaves out empty texts, so containing the key means that there is a real
      // translation.
      EXPECT_TRUE(l10n.translations().contains(key)) << locale << ": " << key;
    }
  }
  EXPECT_THAT(lines, IsEmpty());
}

// The texts added since keep the existing locales' translations as they were and read in
// English until translated; the English locales have them.
TEST_F(LocalizationTest, TellingTextsAreEnglishWhereUntranslated) {
  for (const char* locale : {"en-US", "en-GB", "en-CA", "en-AU", "en-NZ"}) {
    // Twenty entries for the English locales, against thirteen for German below, which lacks the
    // seven later texts.
    EXPECT_THAT(Localization(locale).translations(), SizeIs(wholeCatalogue().size())) << locale;
  }
  const Localization german("de-DE");
  EXPECT_THAT(german.translations(), SizeIs(kCatalogue.size()));
  lines.clear();
  EXPECT_EQ(german.localize(kTellingKeys[5]), "The installed version of Tesselon is started now.");
  EXPECT_THAT(lines, SizeIs(1)) << "the missing translation is logged";
}

}  // namespace
