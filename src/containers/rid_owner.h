#pragma once

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <cstdint>

// Maps the RIDs the server hands out to its objects. The map owns nothing: the server deletes
// objects in _free_rid, and an owner left with entries at shutdown only reports them.
template <typename T>
class KelvoRIDOwner
{
public:
	KelvoRIDOwner() = default;
	KelvoRIDOwner(const KelvoRIDOwner&) = delete;
	KelvoRIDOwner& operator=(const KelvoRIDOwner&) = delete;

	~KelvoRIDOwner()
	{
		if (ptrs_by_id.size() != 0)
		{
			WARN_PRINT(godot::String::num_int64(ptrs_by_id.size()) +
					" RIDs in Godot Kelvo were found to not have been freed. This is likely caused by orphaned "
					"nodes. If not, consider reporting this issue.");
		}
	}

	godot::RID make_rid(T* object)
	{
		const int64_t id = godot::UtilityFunctions::rid_allocate_id();
		ptrs_by_id[id] = object;
		return godot::UtilityFunctions::rid_from_int64(id);
	}

	T* get_or_null(const godot::RID& rid) const
	{
		auto iter = ptrs_by_id.find(rid.get_id());
		return iter == ptrs_by_id.end() ? nullptr : iter->value;
	}

	// True for every id this owner handed out and has not erased, also while it maps to null.
	bool owns(const godot::RID& rid) const { return ptrs_by_id.has(rid.get_id()); }

	void replace(const godot::RID& rid, T* object)
	{
		auto iter = ptrs_by_id.find(rid.get_id());
		ERR_FAIL_COND(iter == ptrs_by_id.end());
		iter->value = object;
	}

	void erase(const godot::RID& rid) { ptrs_by_id.erase(rid.get_id()); }

	uint32_t get_rid_count() const { return ptrs_by_id.size(); }

private:
	godot::HashMap<int64_t, T*> ptrs_by_id;
};
