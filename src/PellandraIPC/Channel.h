// What a sender and a receiver share about a channel: which names can be
// used (ChannelName.h), and the lines that carry the channel name in their head.
#pragma once

#include "PellandraIPC/ChannelName.h"

#include <cstdint>

namespace pellandra {

// The warning line of a refused name; `who` is "To:" or "Receiver:".
void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who);

// A line of the channel: `head` formatted with the channel name, then `data`.
void logChannelLine(void (*line)(const char *, const char *), const char *channel, const char *head,
                    const char *data);

// A [Warning] line of the channel whose data part is a number.
void logChannelNumber(const char *channel, const char *head, std::int32_t number);

} // namespace pellandra
