// The start of a test program or a test tool: reads the environment once for the settings a
// library keeps for the whole process (the data folder's places for the program's log, the platform
// layer's options, which carry those places too), as the program's start does. Code under test is
// handed its own places and options instead: a folder of the test's own, or those this start read.
#pragma once

namespace larkspool::testkit {

void adopt_environment();

}  // namespace larkspool::testkit
