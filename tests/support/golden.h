/*
 * Reads the golden vectors file from the test data directory on first use and returns the parsed
 * JSON from a function-local static; a missing file throws std::runtime_error.
 */
#pragma once

#include "core/json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lumaret::test {

// The vectors made by tools/golden/make_vectors.mjs with Node's crypto.
inline const Json& goldenVectors() {
    static const Json vectors = [] {
        std::ifstream in(std::string(LUMARET_TEST_DATA_DIR) + "/golden/vectors.json");
        if (!in) {
            throw std::runtime_error("golden vectors missing");
        }
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return vectors;
}

} // namespace lumaret::test
