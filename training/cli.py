"""The command lines of the training modules: one way to show defaults."""
from __future__ import annotations

import argparse

from training import INTERPRETER


class HelpFormatter(argparse.HelpFormatter):
    """Adds "(default: X)" to an option's help once, and only where it says
    something: not for required options, switches, options without a
    default, or help texts that already name their default."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        default = action.default
        if (action.required or "default" in text or default is None or default is False
                or default is argparse.SUPPRESS or default == [] or not action.option_strings):
            return text
        if isinstance(default, (list, tuple)):
            default = " ".join(str(value) for value in default)
        return f"{text} (default: {str(default).replace('%', '%%')})"


def make_parser(module: str, description: str) -> argparse.ArgumentParser:
    """A parser whose usage line shows how to run `module`."""
    return argparse.ArgumentParser(prog=f"{INTERPRETER} -m training.{module}",
                                   description=description, formatter_class=HelpFormatter)
