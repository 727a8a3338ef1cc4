#pragma once

#include <boost/json/value.hpp>
#include <string>

// The JSON qdctl prints for scripts: one object per line.
namespace qdctl {

// Like boost::json::serialize, but numbers in their shortest form ("0.5", "100") rather than
// Boost's exponent form ("5E-1", "1E2"), which is valid JSON yet hard on the eye.
std::string json_text(const boost::json::value& value);

// A float of the schema as the decimal it stands for: 0.1F is 0.1, not 0.10000000149011612.
double json_number(float value);

}  // namespace qdctl
