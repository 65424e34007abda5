#pragma once

#include <cmath>
#include <cstdint>

// The order in which overlapping areas apply their overrides: higher priority first, then the
// larger RID id. A NaN priority sorts below every number and level with other NaNs, so the order
// stays a strict weak order whatever a script sets (the sort relies on it).
inline bool kelvo_area_applies_first(float p_priority_a, uint64_t p_id_a, float p_priority_b, uint64_t p_id_b)
{
	const bool a_is_nan = std::isnan(p_priority_a);
	const bool b_is_nan = std::isnan(p_priority_b);
	if (a_is_nan != b_is_nan)
	{
		return b_is_nan;
	}
	if (!a_is_nan && p_priority_a != p_priority_b)
	{
		return p_priority_a > p_priority_b;
	}
	return p_id_a > p_id_b;
}
