/*
 * Writes a JsonCpp value to text with every format setting that matters here fixed, so callers
 * choose only between indented and compact.
 */
#include "signing/JsonText.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

namespace signing::detail {

std::string jsonText(const Json::Value& value, bool indented) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indented ? "  " : "";
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None";
    builder["enableYAMLCompatibility"] = false;
    builder["dropNullPlaceholders"] = false;
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    // A null value would otherwise come out as the word null, not as an object.
    writer->write(value.isNull() ? Json::Value(Json::objectValue) : value, &out);
    return out.str();
}

}  // namespace signing::detail
