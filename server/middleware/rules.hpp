#pragma once

// What the layers ask of the route a request's path matches; each route's entry in the route table
// says it.
namespace qlm::server::middleware {

// Key: a caller the access check does not trust needs an access key. Open: anyone may call, and
// the route judges the caller itself on the head.
enum class Access { Key, Open };

// What a successful call that is not a read does: Quiet, nothing; Counts, it raises the change
// counter; Syncs, it also asks for a sync round with the account's other computers.
enum class Changes { Quiet, Counts, Syncs };

} // namespace qlm::server::middleware
