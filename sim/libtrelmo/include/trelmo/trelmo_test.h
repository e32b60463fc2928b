/*
 * Test control of libtrelmo: scripted results and a call journal, per
 * process. A scripted result replaces the real call: the call does nothing
 * and returns the scripted value.
 */
#ifndef TRELMO_TRELMO_TEST_H
#define TRELMO_TRELMO_TEST_H

#include <string>
#include <vector>

namespace trelmo_test {

// A scripted value that lets the call run for real (to fail a later one).
constexpr int kPassThrough = -0x7fffffff;

// The next `times` calls of `call` ("TrelmoOpen", "TrelmoSendRequest",
// "TrelmoSendResponse", "TrelmoRPCSync", "TrelmoTimedRPCSync",
// "TrelmoClosePipe") return `result`, in the order scripted.
void Script(const std::string &call, int result, int times = 1);
// Drops every script and the journal.
void Reset();
// One line per call: "<call> fd=<fd> len=<len> ret=<result>" (TrelmoOpen:
// "TrelmoOpen target=<name> gid=<gid> ret=<result>").
std::vector<std::string> Journal();
// Number of journal lines that begin with `call` followed by a blank.
size_t Count(const std::string &call);

} // namespace trelmo_test

#endif
