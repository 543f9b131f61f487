"""The error of a control request the simulator cannot carry out."""


class ControlError(ValueError):
    """A request the simulator cannot carry out; the text says why."""
