// Test hooks of the log system. Only tests call these; the program never does.
//
// Threads: call them while no other thread logs.
#pragma once

#include <string>

namespace logging::testhooks {

// Back to the state of a fresh process: a new buffering LogSystem, an empty buffer, no
// file handler, isDefault and isAlive true. Handles taken before keep their old LogSystem.
void restart();

// Seals hidden statements for this reader key (64 hex digits) from now on, with a new
// session, instead of the build setting.
void setSealingPublicKey(std::string readerPublicKeyHex);

}  // namespace logging::testhooks
