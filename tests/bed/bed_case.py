"""A test class with one bed of its own (the bed's smoke tests and the end-to-end tests)."""

import unittest

import bed


class BedCase(unittest.TestCase):
    """Starts a bed before the class's first test as `cls.bed` and stops it after the last, or
    as soon as the rest of a subclass's setUpClass (which calls this one first) fails."""

    @classmethod
    def setUpClass(cls):
        cls.bed = bed.Bed().start()
        cls.addClassCleanup(cls.bed.stop)
