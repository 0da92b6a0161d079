// Code that the shell runs out of variables' values rather than out of the line's own text:
// arithmetic ($((…)), ((…)), let, [[ … -eq … ]], array subscripts, substring offsets) evaluates
// the variables it names, and a subscript in such a value runs the substitutions it holds; prompt
// expansion (${x@P}) runs those of its value, and indirection (${!x}) evaluates the name held in
// x. ${x:=WORD} gives x a value on the way, which may spell a substitution without writing one
// ($'\x24(…)').
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <string_view>

namespace velmo::guard {

// The findings of the commands that the expansions of one simple command's text run from
// values; records the values that ${NAME:=WORD} and ${NAME=WORD} assign. An expansion that runs a
// value the guard does not know is "запуск команды из переменной".
Findings check_value_code(std::string_view text, ShellState& state);

} // namespace velmo::guard
