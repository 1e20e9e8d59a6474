#include "lib/ipv4.hpp"

#include <gtest/gtest.h>
