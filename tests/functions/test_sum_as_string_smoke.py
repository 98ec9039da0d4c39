import velk


def test_adds_two_numbers():
    assert velk.sum_as_string(2, 3) == "5"
