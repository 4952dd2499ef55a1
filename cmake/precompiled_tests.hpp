// The test programs' precompiled headers: the libraries' set plus the test
// framework and the JSON library most client tests read answers with.
#pragma once

#include "precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
