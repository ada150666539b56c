// The server of the command pipe: a listening thread that hands every client to a thread
// of its own, which answers each request message with one reply message.
#pragma once
#include "peers/vantor/scenario.h"

namespace vantor {

// Waits the scenario's pipe delay on its own thread, then serves. The scenario must live
// as long as the process.
void StartCommandServer(const Scenario* pScenario);

// The reply to one request, by the scenario's rule for its code; false: close, no reply.
bool BuildReply(const Scenario& scenario, const uint8_t* pRequest, size_t nLength, std::vector<uint8_t>* pReply);

}  // namespace vantor
