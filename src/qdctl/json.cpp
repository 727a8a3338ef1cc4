/*
 * Prints JSON with numbers in their shortest decimal form. It formats doubles with fmt and
 * recurses into objects and arrays itself, leaving every other kind to Boost.JSON's serializer.
 */
#include "json.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>  // Boost.JSON's implementation, built once into qdctl
#include <cstdlib>

namespace qdctl {

std::string json_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      // fmt prints the shortest text that reads back to the same double, for example "0.5" or
      // "100".
      return fmt::format("{}", value.get_double());
    case boost::json::kind::object: {
      std::string text = "{";
      for (const auto& [key, item] : value.get_object()) {
        if (text.size() > 1) text += ',';
        // Keys go through Boost's serializer, so quotes and escapes stay valid JSON.
        text += boost::json::serialize(boost::json::string(key)) + ':' + json_text(item);
      }
      return text + '}';
    }
    case boost::json::kind::array: {
      std::string text = "[";
      for (const auto& item : value.get_array()) {
        if (text.size() > 1) text += ',';
        text += json_text(item);
      }
      return text + ']';
    }
    default:
      return boost::json::serialize(value);
  }
}

double json_number(float value) {
  // The float is formatted at float precision, so 0.1F prints as "0.1", which strtod then reads as
  // the double nearest 0.1.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace qdctl
