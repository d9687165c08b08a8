#pragma once

#include <nlohmann/json.hpp>

// Keeps key order and tells 43 from 43.0; every JSON value of the application is one of these.
using Json = nlohmann::ordered_json;
