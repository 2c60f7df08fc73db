// event_desc.h: the registries of event and application descriptions.
//
// One text per event number (0 to 65534) and per application (1 to 512),
// each a private copy from LyrAllocMem. Written by start-up and by
// applications (LyrAddEventDesc, LyrAppDescAdd), read by every tracing task.
// A replaced text is kept, not freed, until DescRegistryClose: a task
// dumping a message may still be reading it.
#ifndef LYR_LOGGING_EVENT_DESC_H
#define LYR_LOGGING_EVENT_DESC_H

#include <cstdint>

namespace lyr {

// Stores a copy of `text` for `event` whatever the platform's state (the
// start-up's own store); ignored for a null text or event 65535.
void StoreEventDesc(const char* text, uint16_t event);

// Enters the names of the system events (LYR_CONFIRM to LYR_APPCONN_ACK).
void EnterSystemEventNames();

// From Open to Close the exported setters take effect. Close releases every
// stored and every replaced text of both tables (LyrQuit, after every task
// that may dump has ended); safe when called twice.
void DescRegistryOpen();
void DescRegistryClose();

}  // namespace lyr

#endif  // LYR_LOGGING_EVENT_DESC_H
