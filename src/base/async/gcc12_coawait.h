// gcc12_coawait.h: why some coroutine code here takes a detour.
//
// g++ 12 miscompiles a few forms of expression when they stand inside a
// co_await (or in a coroutine body close to one): temporaries of the
// co_await's full expression that have destructors can be destroyed twice,
// the result of a conditional expression (a ?: b) can be lost or read after
// its temporaries are gone, a braced initialiser list can be destroyed twice,
// and a capturing lambda created inside the co_await expression can be
// mangled. The result is a crash or a use after free that only shows under
// the sanitizers or under load, never a compile error. The detour is always
// the same: compute the value (the awaitable, its arguments, the chosen
// operand, the list) into a named local in a statement of its own, then
// co_await the local. Every place that does so for this reason carries the
// one tag
//
//   // GCC12-COAWAIT: <what would break if written inline>
//
// so that all of them can be found with `grep -rn GCC12-COAWAIT` and folded
// back once the project's compiler no longer has the fault. Nothing to include:
// this header holds only this note.
#pragma once
