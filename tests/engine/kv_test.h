// Shared fixture of every engine test: the engine's byte counter must return to where it started.
#pragma once

#include "kelvo/base.h"

#include <gtest/gtest.h>

class KelvoTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_startBytes = kvGetByteCount();
	}

	void TearDown() override
	{
		EXPECT_EQ(kvGetByteCount(), m_startBytes) << "engine memory leaked or double-freed";
	}

private:
	int32_t m_startBytes = 0;
};
