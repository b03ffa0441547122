// A test suite's precompiled headers: its module's, and GoogleTest's.
#pragma once

#include "module_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
