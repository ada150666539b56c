// The stand-in's side of the front end's notification pipe "\\.\pipe\BrackmoorCorvane":
// actions that send one message per connection and record the reply.
#pragma once
#include "peers/vantor/live_state.h"

namespace vantor {

// The notification actions (README.md), looked up after the table of live_state.cpp.
const ActionDef* FindNotifyAction(const std::string& name);

}  // namespace vantor
