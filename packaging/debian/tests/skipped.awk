# SPDX-FileCopyrightText: 2026 The heapint authors
# SPDX-License-Identifier: MIT
#
# From ctest's LastTest.log, each test that skipped and why, for debian/rules
# and debian/tests/suite.
/^[0-9]+\/[0-9]+ Test: / { test = $3 }
/ Skipped$/ { getline why; print "skipped " test ": " why }
