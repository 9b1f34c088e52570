"""Prints the Python surface of the native engine: classes, signatures and docs."""

import inspect

import quarn._quarn_engine as engine


def describe(name, obj, indent=""):
    try:
        signature = str(inspect.signature(obj))
    except (TypeError, ValueError):
        signature = ""
    print(f"{indent}{name}{signature}")
    doc = inspect.getdoc(obj)
    if doc:
        for line in doc.splitlines():
            print(f"{indent}    {line}" if line else "")


def main():
    print(f"module {engine.__name__} ({engine.__file__})\n")
    for name, obj in vars(engine).items():
        if name.startswith("__"):
            continue
        describe(name, obj)
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if not member.startswith("_"):
                    kind = "property " if inspect.isdatadescriptor(value) else ""
                    describe(kind + member, value, "    ")
        print()

    demo = engine.QuarnEngine()
    demo.add_route("GET", "/items/{id}")
    collector = demo.metrics
    collector.push("GET", "/items/1", 200, 45_123)
    print("QuarnEngine demo: route_count =", demo.route_count, "| spans:", collector.drain())


if __name__ == "__main__":
    main()
