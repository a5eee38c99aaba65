"""The test harness every suite, benchmark and the demo share; README.md
next to this file lists its modules."""
