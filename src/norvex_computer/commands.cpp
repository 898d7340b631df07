// Custom commands and class introspection.
//
// Both halves are thin: the object model does the work (the command
// controller runs the commands, the class inspector writes the JSON and
// searches the assemblies).  What is fixed here is what gets loaded first,
// the order of the arguments and the shape of the results.
#include "bindings/object_model.hpp"
#include "exports.hpp"

namespace norvex::exports {

namespace om = bindings;

// inspectClass(instance, indent): the inspector's JSON text, unchanged.
Object inspectClass(const Namespace& ns, const Args& args) {
    auto [instance, indent] = args.bind<2>();
    om::LoadAssembly(ns, om::assembly::kSdk);
    om::LoadAssembly(ns, om::assembly::kConduviaCore);
    // Only its import is wanted: a missing piping core fails here.
    om::Import(ns, om::type::Model);
    Object inspector = om::Import(ns, om::type::NorvexClassInspector);
    return om::ExportObjectToJson(inspector, instance, indent);
}

// findNameSpaceAndAssembly(className): (namespace, assembly) or (None, None).
Object findNameSpaceAndAssembly(const Namespace& ns, const Args& args) {
    auto [className] = args.bind<1>();
    om::LoadAssembly(ns, om::assembly::kSdk);
    Object inspector = om::Import(ns, om::type::NorvexClassInspector);
    Object value = om::FindNamespaceAndAssemblyFromClassName(inspector, ns.get(names::dllPath), className);
    if (Equals(value, None())) {
        Object none = None();
        return Require(PyTuple_Pack(2, none.ptr(), none.ptr()));
    }
    Object name_space = om::Item1(value);
    Object assembly = om::Item2(value);
    return Require(PyTuple_Pack(2, name_space.ptr(), assembly.ptr()));
}

// createCommand(commandName, velm): the controller takes the model before
// the command exists, so a failing constructor leaves it set.
Object createCommand(const Namespace& ns, const Args& args) {
    auto [commandName, velm] = args.bind<2>();
    om::LoadAssembly(ns, om::assembly::kConduviaCore);
    Object CustomCommand = om::Import(ns, om::type::CustomCommand);
    om::SetControllerModel(ns.get(names::commandController), velm);
    Object command = om::NewCustomCommand(CustomCommand, velm, commandName);
    om::SetNeedToReloadModelAfterCommand(command, Py_False);
    om::SetNeedToSaveModelAfterCommand(command, Py_False);
    return command;
}

// executeCommand(command): runs it on the controller's current model; the
// script saves the model itself.
Object executeCommand(const Namespace& ns, const Args& args) {
    auto [command] = args.bind<1>();
    om::AddCommand(ns.get(names::commandController), command);
    return None();
}

}  // namespace norvex::exports
