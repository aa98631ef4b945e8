#pragma once

namespace qlm::records::test_rows {

// A stored chat row and one of its messages, as the wire and the trash carry them.
inline constexpr char const* SESSION_ROW = R"({"id":"s1","agent":"a","project":null,"title":"T","provider":"p",)"
                                           R"("model":"m","created_at":"c","updated_at":"u","origin_node":"n"})";
inline constexpr char const* MESSAGE_ROW
    = R"({"id":"m1","session_id":"s1","role":"user","content":"hi","model":null,)"
      R"("kind":"text","data":null,"created_at":"c","origin_node":"n"})";

}  // namespace qlm::records::test_rows
