// Checks every object of a Kubernetes manifest against the API schema of
// the Kubernetes release the npm package kubernetes-models is made from,
// offline: unknown fields, wrong types and missing required ones fail.
// usage: node validate-manifest.mjs MANIFEST.yaml
// (with kubernetes-models and yaml installed where node finds them)
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1/Deployment";
import { Service } from "kubernetes-models/v1/Service";
import { PodDisruptionBudget } from "kubernetes-models/policy/v1/PodDisruptionBudget";

const models = {
    "apps/v1 Deployment": Deployment,
    "v1 Service": Service,
    "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
};

let failures = 0;
for (const document of parseAllDocuments(readFileSync(process.argv[2], "utf8"))) {
    const object = document.toJS();
    const kind = `${object.apiVersion} ${object.kind}`;
    const Model = models[kind];
    try {
        if (!Model) {
            throw new Error("no schema known for it here");
        }
        new Model(object).validate();
        console.log(`ok    ${kind} ${object.metadata.name}`);
    } catch (error) {
        console.log(`FAIL  ${kind} ${object.metadata?.name}: ${error.message}`);
        failures += 1;
    }
}
process.exit(failures === 0 ? 0 : 1);
