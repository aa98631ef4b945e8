#pragma once

#include "core/json/json.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace qlm::test_support {

// The events waiting in the channel now, each as compact JSON text.
inline std::vector<std::string> event_texts(ChannelReceiver<json::Value>& receiver)
{
    std::vector<std::string> texts;
    while (auto event = receiver.recv_for(std::chrono::milliseconds(0)))
        texts.push_back(json::to_string(*event));
    return texts;
}

} // namespace qlm::test_support
