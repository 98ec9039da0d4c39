"""Adds two unsigned 32-bit integers and formats their sum as text."""

from typing import SupportsIndex

__all__ = ["sum_as_string"]

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two numbers as string."""
