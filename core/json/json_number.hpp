#pragma once

#include <cstddef>
#include <string>

// The number texts of the JSON writers: the fewest digits that read back to the same float, in
// plain notation with at least one fraction digit while the decimal exponent is from -5 to 15
// (-6 to 12 for a 32-bit float), else as d.ddde+N / d.ddde-N.
namespace qlm::json {

// Room for the longest float text, with its sign.
inline constexpr std::size_t FLOAT_TEXT_CAPACITY = 32;

// Write a finite float at `out` and give the end. The caller writes null for a value that is not
// finite.
char* write_f64(char* out, double value);
char* write_f32(char* out, float value);

} // namespace qlm::json
